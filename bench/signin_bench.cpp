// signin_bench --hash-only
//     bcrypt cost-10 hashes per second, one thread and one per core.
// signin_bench HOST PORT SECONDS [THREADS] [FEED_PATH]
//     Against a running server on this machine: signs one user up, then runs
//     THREADS keep-alive connections of POST /signin for SECONDS while one more
//     connection fetches FEED_PATH (default "/rss/bench") over and over, and
//     prints sign-ins per second and the feed's latency percentiles, to show
//     that reading the feed does not wait behind password hashing.
#include "handler/password.hpp"
#include "http_client.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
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
    std::atomic<long> total{0};
    std::atomic<bool> failed{false};
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            long n = 0;
            while (Clock::now() < deadline) {
                if (!handler::HashPassword("benchmark password")) {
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
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(total) / elapsed;
}

int runHashOnly() {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    double single = hashRate(1, 3.0);
    std::printf(
        "bcrypt cost 10, 1 thread:   %8.1f hashes/s (%.1f ms each)\n", single, 1000.0 / single);
    double all = hashRate(cores, 3.0);
    std::printf(
        "bcrypt cost 10, %2u threads: %8.1f hashes/s (%.1f per thread)\n", cores, all, all / cores);
    return 0;
}

// ---- (2) load against a running server ------------------------------------------

struct Target {
    std::string host;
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
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// The first loopback address HOST resolves to, numerically; only that one is used.
std::optional<std::string> loopbackAddress(const Target& target) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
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
    Client(std::string address, int port)
        : address_(std::move(address))
        , port_(port) {}

    // One request and its whole answer; the status code, or nullopt when the
    // connection failed twice.
    std::optional<int> roundTrip(const itest::Request& request) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connection_) {
                connection_.emplace(address_, port_);
            }
            const itest::Response response = connection_->exchange(request, 30s);
            if (response.error.empty()) {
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
    std::optional<itest::Connection> connection_;
};

itest::Request formPost(const Target& target, std::string_view path, std::string body) {
    return {.method = "POST",
            .target = std::string(path),
            .headers = {{"Host", target.host + ":" + target.port},
                        {"Content-Type", "application/x-www-form-urlencoded"}},
            .body = std::move(body)};
}

itest::Request get(const Target& target, std::string_view path) {
    return {.method = "GET",
            .target = std::string(path),
            .headers = {{"Host", target.host + ":" + target.port}},
            .body = {}};
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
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
    const std::string email = "bench-" + std::to_string(::getpid()) + "-" +
                              std::to_string(Clock::now().time_since_epoch().count()) +
                              "%40example.com";
    const std::string body = "email=" + email + "&password=bench-password-123";
    {
        Client signup(*address, port);
        auto status = signup.roundTrip(formPost(target, "/signup", body));
        if (!status) {
            std::fprintf(stderr, "cannot reach %s:%s\n", target.host.c_str(), target.port.c_str());
            return 1;
        }
        if (*status != 303) {
            std::fprintf(stderr, "sign-up answered %d, not 303\n", *status);
            return 1;
        }
    }

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::atomic<long> signins{0};
    std::mutex statuses_mutex;
    std::map<int, long> statuses; // unexpected answers, by status (0: connection failed)

    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            Client conn(*address, port);
            const itest::Request request = formPost(target, "/signin", body);
            std::map<int, long> mine;
            long ok = 0;
            while (Clock::now() < deadline) {
                auto status = conn.roundTrip(request);
                if (status == 303) {
                    ++ok;
                } else {
                    ++mine[status.value_or(0)];
                    if (!status) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    }
                }
            }
            signins += ok;
            std::lock_guard lock(statuses_mutex);
            for (auto [code, n] : mine) {
                statuses[code] += n;
            }
        });
    }

    std::vector<double> feed_ms;
    std::map<int, long> feed_statuses;
    {
        Client conn(*address, port);
        const itest::Request request = get(target, feed_path);
        while (Clock::now() < deadline) {
            auto sent = Clock::now();
            auto status = conn.roundTrip(request);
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
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("sign-ins: %ld in %.1f s with %u connections: %.1f /s\n",
                signins.load(),
                elapsed,
                threads,
                static_cast<double>(signins) / elapsed);
    for (auto [code, n] : statuses) {
        std::printf("  sign-in answers with status %d: %ld\n", code, n);
    }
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

void usage() {
    std::fprintf(stderr,
                 "usage: signin_bench --hash-only\n"
                 "       signin_bench HOST PORT SECONDS [THREADS] [FEED_PATH]\n");
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--hash-only") {
        return runHashOnly();
    }
    if (argc < 4 || argc > 6) {
        usage();
        return 2;
    }
    Target target{argv[1], argv[2]};
    double seconds = std::atof(argv[3]);
    if (seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "SECONDS must be in (0, 600]\n");
        return 2;
    }
    unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4]))
                                : std::max(1u, std::thread::hardware_concurrency());
    if (threads == 0 || threads > 1024) {
        std::fprintf(stderr, "THREADS must be in [1, 1024]\n");
        return 2;
    }
    std::string feed_path = argc > 5 ? argv[5] : "/rss/bench";
    return runLoad(target, seconds, threads, feed_path);
}
