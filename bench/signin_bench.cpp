// signin_bench --hash-only
//     bcrypt cost-10 hashes per second, one thread and one per core.
// signin_bench HOST PORT SECONDS [THREADS] [FEED_PATH]
//     Against a running server on this machine: signs one user up, then runs
//     THREADS keep-alive connections of POST /signin for SECONDS while one more
//     connection fetches FEED_PATH (default "/rss/bench") over and over, and
//     prints sign-ins per second and the feed's latency percentiles, to show
//     that reading the feed does not wait behind password hashing.
// signin_bench --flood HOST PORT PID [TRIES] [CONNECTIONS]
//     Against a server on this machine that trusts 127.0.0.1 as its front
//     (ECHOMILL_TRUSTED_PROXIES=127.0.0.1): TRIES failed sign-ins (default
//     1000) over CONNECTIONS connections (default 16), each for another
//     account, all from one client address (X-Forwarded-For 198.51.100.66),
//     while a podcaster signs in every 100 ms from another (203.0.113.5).
//     Prints the answers, the CPU the server process PID spent meanwhile
//     (utime + stime of /proc/PID/stat) and the podcaster's sign-in times.
#include "handler/password.hpp"
#include "http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- (1) hashing -----------------------------------------------------------

// Hashes per second over `seconds` with `threads` threads hashing at once.
double hashRate(unsigned threads, double seconds) {
    // Threads count on their own and add to the total once, at their end, so they do not contend
    // for the counter while hashing.
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            long n = 0;
            // The deadline is checked only between hashes, so a hash begun just before it still
            // runs to its end and is counted.
            while (Clock::now() < deadline) {
                if (!handler::HashPassword("benchmark password")) {
                    // A thread cannot end the run cleanly by itself; it sets the flag, and the
                    // caller exits after all threads are joined.
                    failed = true;
                    return;
                }
                ++n;
            }
            total += n;
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
    if (failed) {
        std::fprintf(stderr, "hashing failed\n");
        std::exit(1);
    }
    // Measured after the joins, so the time includes the hashes that ran past the deadline and the
    // rate is not overstated.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / elapsed;
}

int runHashOnly() {
    // hardware_concurrency may return 0 when the number is unknown; at least one thread is needed
    // for the division below.
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double single = hashRate(1, 3.0);
    // The time of one hash is the inverse of the rate: 20 hashes/s prints as 50.0 ms each.
    std::printf(
        "bcrypt cost 10, 1 thread:   %8.1f hashes/s (%.1f ms each)\n", single, 1000.0 / single);
    double all = hashRate(cores, 3.0);
    // The per-thread figure is meant to be read against the single-thread rate above: 8 threads at
    // 120 hashes/s make 15.0 each, and a drop from the single rate shows what the threads cost
    // each other.
    std::printf(
        "bcrypt cost 10, %2u threads: %8.1f hashes/s (%.1f per thread)\n", cores, all, all / cores);
    return 0;
}

// ---- (2) load against a running server ------------------------------------------

struct Target {
    std::string host;
    // Kept as text, as getaddrinfo and the Host header take it; the runs convert it to a number
    // for Client.
    std::string port;
};

// Traffic goes to this machine only.
bool isLoopback(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        // Only ::1 matches; an IPv4 loopback address mapped into IPv6 does not.
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// The first loopback address HOST resolves to, numerically; only that one is used.
std::optional<std::string> loopbackAddress(const Target& target) {
    // The address family stays unspecified, so both IPv4 and IPv6 results are looked at.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    // Stops at the first match and passes over addresses of other machines. Callers connect to the
    // returned text and not to the name, so a second lookup cannot lead elsewhere.
    for (addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN];
        if (isLoopback(ai->ai_addr) &&
            ::getnameinfo(
                ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) {
            found = text;
        }
    }
    ::freeaddrinfo(list);
    return found;
}

// A keep-alive connection through the tests' strict client, opened again
// after a failure or an answer that closes it.
class Client {
public:
    // Nothing is opened here. The connection is made inside roundTrip, so a caller that times its
    // first request times the opening as well.
    Client(std::string address, int port)
        : address_(std::move(address))
        , port_(port) {}

    // One request and its whole answer; the status code, or nullopt when the
    // connection failed twice.
    std::optional<int> roundTrip(const itest::Request& request) {
        // The second attempt is for a kept connection that the server has closed in the meantime:
        // the failed one is dropped and the request goes out again on a new one. Any status code
        // counts as an answer and is not retried.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connection_) {
                connection_.emplace(address_, port_);
            }
            const itest::Response response = connection_->exchange(request, 30s);
            if (response.error.empty()) {
                // Dropping the connection now lets the next request start on a new one instead of
                // spending its first attempt on a closed one.
                if (response.header("Connection").find("close") != std::string::npos) {
                    connection_.reset();
                }
                return response.status;
            }
            connection_.reset();
        }
        return std::nullopt;
    }

private:
    std::string address_;
    int port_;
    // Empty means that the next request must open a connection first.
    std::optional<itest::Connection> connection_;
};

// The body goes out as given, so callers must have form-encoded it already. Host carries the name
// from the command line, not the resolved address.
itest::Request formPost(const Target& target, std::string_view path, std::string body) {
    return {.method = "POST",
            .target = std::string(path),
            .headers = {{"Host", target.host + ":" + target.port},
                        {"Content-Type", "application/x-www-form-urlencoded"}},
            .body = std::move(body)};
}

// The same post as `client` seen through a trusted front on this machine.
itest::Request forwardedPost(const Target& target, std::string body, const std::string& client) {
    itest::Request request = formPost(target, "/signin", std::move(body));
    // All connections come from loopback, so this header is what tells the flooding client and the
    // podcaster apart.
    request.headers.add("X-Forwarded-For", client);
    return request;
}

itest::Request get(const Target& target, std::string_view path) {
    return {.method = "GET",
            .target = std::string(path),
            .headers = {{"Host", target.host + ":" + target.port}},
            .body = {}};
}

// Takes the nearest rank without interpolation; the input must be sorted in ascending order. For
// 200 samples and p = 0.99, 0.99 * 199 + 0.5 = 197.51 gives index 197, the 198th smallest.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

// Signs a new account up; the form body that signs it in, or nullopt (told
// on standard error) when that failed.
std::optional<std::string>
signUpOne(const Target& target, const std::string& address, int port, std::string_view prefix) {
    // Process id and clock ticks make the address new on each run, so a repeated run does not meet
    // an account left by an earlier one. %40 is the form-encoded @ sign.
    const std::string email = std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                              std::to_string(Clock::now().time_since_epoch().count()) +
                              "%40example.com";
    std::string body = "email=" + email + "&password=bench-password-123";
    Client signup(address, port);
    auto status = signup.roundTrip(formPost(target, "/signup", body));
    if (!status) {
        std::fprintf(stderr, "cannot reach %s:%s\n", target.host.c_str(), target.port.c_str());
        return std::nullopt;
    }
    // Only the redirect 303 counts as success here and for the sign-ins in runLoad. Any other
    // answer stops the run before load is made.
    if (*status != 303) {
        std::fprintf(stderr, "sign-up answered %d, not 303\n", *status);
        return std::nullopt;
    }
    return body;
}

int runLoad(const Target& target, double seconds, unsigned threads, const std::string& feed_path) {
    const std::optional<std::string> address = loopbackAddress(target);
    if (!address) {
        std::fprintf(stderr,
                     "%s is not a loopback address: this tool loads this machine only\n",
                     target.host.c_str());
        return 2;
    }
    const int port = std::atoi(target.port.c_str());
    // All sign-in threads share this one account. It is made before the clock starts, so its own
    // request is not in the figures.
    const std::optional<std::string> body = signUpOne(target, *address, port, "bench");
    if (!body) {
        return 1;
    }

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::atomic<long> signins{0};
    std::mutex statuses_mutex;
    // Filled by the threads under the mutex, and read without it only after they are joined.
    std::map<int, long> statuses; // unexpected answers, by status (0: connection failed)

    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Client conn(*address, port);
            // Built once per thread and sent unchanged each time, so the loop spends little
            // besides the round trip.
            const itest::Request request = formPost(target, "/signin", *body);
            std::map<int, long> mine;
            long ok = 0;
            while (Clock::now() < deadline) {
                auto status = conn.roundTrip(request);
                // An empty optional does not equal 303, so a failed connection lands in the other
                // branch and is counted under 0.
                if (status == 303) {
                    ++ok;
                } else {
                    ++mine[status.value_or(0)];
                    if (!status) {
                        // Without the pause, a server that refuses connections would turn this
                        // loop into a busy one.
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
            }
            signins += ok;
            // Each thread merges its own map once at its end, so the lock is not touched while
            // load is running.
            std::lock_guard lock(statuses_mutex);
            for (auto [code, n] : mine) {
                statuses[code] += n;
            }
        });
    }

    std::vector<double> feed_ms;
    std::map<int, long> feed_statuses;
    {
        // The feed is fetched on the main thread until the same deadline, so its requests run
        // while the sign-ins do.
        Client conn(*address, port);
        const itest::Request request = get(target, feed_path);
        while (Clock::now() < deadline) {
            auto sent = Clock::now();
            auto status = conn.roundTrip(request);
            // Failed round trips are timed as well, retry included, so they show in the
            // percentiles and the maximum.
            feed_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            ++feed_statuses[status.value_or(0)];
            if (!status) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    for (auto& thread : pool) {
        thread.join();
    }
    // Sign-ins in flight at the deadline are finished and counted, so the rate is taken over the
    // time until the last thread ended, not over SECONDS.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("sign-ins: %ld in %.1f s with %u connections: %.1f /s\n",
                signins.load(),
                elapsed,
                threads,
                static_cast<double>(signins) / elapsed);
    for (auto [code, n] : statuses) {
        std::printf("  sign-in answers with status %d: %ld\n", code, n);
    }
    // percentile needs ascending order, and back() is the maximum only after this.
    std::sort(feed_ms.begin(), feed_ms.end());
    std::printf("feed %s: %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                feed_path.c_str(),
                feed_ms.size(),
                percentile(feed_ms, 0.50),
                percentile(feed_ms, 0.99),
                feed_ms.empty() ? 0.0 : feed_ms.back());
    for (auto [code, n] : feed_statuses) {
        std::printf("  feed answers with status %d: %ld\n", code, n);
    }
    return 0;
}

// utime + stime of a process so far, in seconds; negative when unreadable.
double cpuSeconds(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from its end.
    const auto close = text.rfind(')');
    // A file that cannot be read gives an empty text, which has no parenthesis and ends here as
    // well.
    if (close == std::string::npos) {
        return -1;
    }
    // Skips the parenthesis and the space, so the first word read is field 3, the process state.
    // In "42 (a (b) c) S 1 ..." the last parenthesis is the one before S.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // n follows the field numbers of the proc manual page, where utime is 14 and stime 15; reading
    // stops there.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14 || n == 15) {
            ticks += std::stod(field);
        }
    }
    // The kernel counts in clock ticks: at 100 per second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int runFlood(const Target& target, long pid, int tries, unsigned connections) {
    const std::optional<std::string> address = loopbackAddress(target);
    if (!address) {
        std::fprintf(stderr, "%s is not a loopback address\n", target.host.c_str());
        return 2;
    }
    const int port = std::atoi(target.port.c_str());
    const std::optional<std::string> podcaster_body =
        signUpOne(target, *address, port, "podcaster");
    if (!podcaster_body) {
        return 1;
    }
    // Read after the podcaster's sign-up, so that hash is not charged to the flood, and before any
    // thread starts, so a wrong PID ends the run without flooding.
    const double cpu_before = cpuSeconds(pid);
    if (cpu_before < 0) {
        std::fprintf(stderr, "cannot read /proc/%ld/stat\n", pid);
        return 1;
    }
    const auto start = Clock::now();
    // Hands out the numbers of the tries. Each thread takes one number too many before it stops,
    // so 1000 tries over 16 threads leave it at 1016.
    std::atomic<int> next{0};
    std::mutex statuses_mutex;
    std::map<int, long> statuses;
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < connections; ++t) {
        pool.emplace_back([&] {
            Client conn(*address, port);
            std::map<int, long> mine;
            for (int n = next++; n < tries; n = next++) {
                const std::string body = "email=guess" + std::to_string(n) +
                                         "%40example.com&password=guess-" + std::to_string(n);
                // Each try adds one entry whatever its outcome, with 0 for a failed connection, so
                // the counts add up to TRIES.
                ++mine[conn.roundTrip(forwardedPost(target, body, "198.51.100.66")).value_or(0)];
            }
            std::lock_guard lock(statuses_mutex);
            for (auto [code, count] : mine) {
                statuses[code] += count;
            }
        });
    }
    // Must be true before the podcaster's thread starts, as that thread loops only while it is
    // set.
    std::atomic<bool> flooding{true};
    std::vector<double> podcaster_ms;
    std::map<int, long> podcaster_statuses;
    // Runs beside the flood on a connection of its own. Its list and map need no lock, because the
    // main thread reads them only after the join.
    std::thread podcaster_thread([&] {
        Client conn(*address, port);
        const itest::Request request = forwardedPost(target, *podcaster_body, "203.0.113.5");
        while (flooding) {
            const auto sent = Clock::now();
            ++podcaster_statuses[conn.roundTrip(request).value_or(0)];
            podcaster_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            // The pause follows the answer, so the interval is 100 ms plus the sign-in itself: one
            // of 60 ms makes the next start after about 160 ms.
            std::this_thread::sleep_for(100ms);
        }
    });
    for (auto& thread : pool) {
        thread.join();
    }
    // Taken before the podcaster is stopped, so its last request and pause do not lengthen the
    // flood's time.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    flooding = false;
    podcaster_thread.join();
    // Read after the podcaster's thread has ended, so its last sign-in is in the figure as well.
    const double cpu_spent = cpuSeconds(pid) - cpu_before;

    std::printf("flood: %d failed sign-ins from one address over %u connections in %.2f s\n",
                tries,
                connections,
                elapsed);
    for (auto [code, count] : statuses) {
        std::printf("  answered %d: %ld\n", code, count);
    }
    std::printf(
        "server CPU (utime+stime) during the flood: %.2f s, podcaster's sign-ins included\n",
        cpu_spent);
    std::sort(podcaster_ms.begin(), podcaster_ms.end());
    // Failed requests are in this list too, so the answers by status below are needed to judge the
    // count; exactly 100 ms is still within.
    const auto within = std::count_if(
        podcaster_ms.begin(), podcaster_ms.end(), [](double ms) { return ms <= 100.0; });
    std::printf("podcaster from another address: %zu sign-ins, p50 %.1f ms, max %.1f ms, %ld of "
                "them within 100 ms\n",
                podcaster_ms.size(),
                percentile(podcaster_ms, 0.50),
                podcaster_ms.empty() ? 0.0 : podcaster_ms.back(),
                static_cast<long>(within));
    for (auto [code, count] : podcaster_statuses) {
        std::printf("  answered %d: %ld\n", code, count);
    }
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: signin_bench --hash-only\n"
                 "       signin_bench HOST PORT SECONDS [THREADS] [FEED_PATH]\n"
                 "       signin_bench --flood HOST PORT PID [TRIES] [CONNECTIONS]\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--hash-only") {
        return runHashOnly();
    }
    // The program's name and the flag count in argc, so HOST, PORT and PID make 5, and both
    // optional values make 7.
    if (argc >= 5 && argc <= 7 && std::string_view(argv[1]) == "--flood") {
        const int tries = argc > 5 ? std::atoi(argv[5]) : 1000;
        const int connections = argc > 6 ? std::atoi(argv[6]) : 16;
        // atoi gives 0 for text that is no number, which is refused here. The lower bound also has
        // to hold before the cast to unsigned, and the upper one limits the threads, one per
        // connection.
        if (tries <= 0 || connections <= 0 || connections > 1024) {
            usage();
            return 2;
        }
        return runFlood(
            {argv[2], argv[3]}, std::atol(argv[4]), tries, static_cast<unsigned>(connections));
    }
    if (argc < 4 || argc > 6) {
        usage();
        return 2;
    }
    Target target{argv[1], argv[2]};
    double seconds = std::atof(argv[3]);
    // Text that is no number reads as 0 and is refused as well.
    if (seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "SECONDS must be in (0, 600]\n");
        return 2;
    }
    unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4]))
                                : std::max(1u, std::thread::hardware_concurrency());
    // A negative count wraps to a huge one in the cast, -1 to 4294967295, and so fails the upper
    // bound.
    if (threads == 0 || threads > 1024) {
        std::fprintf(stderr, "THREADS must be in [1, 1024]\n");
        return 2;
    }
    std::string feed_path = argc > 5 ? argv[5] : "/rss/bench";
    return runLoad(target, seconds, threads, feed_path);
}
