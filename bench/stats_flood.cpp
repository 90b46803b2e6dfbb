// The download counter under a flood of invented listeners, as one client
// with a new User-Agent on every request makes them: prints the heap the
// counter holds (peak and at the end) and whether real listeners are still
// counted afterwards. Usage: bench_stats_flood [pairs] [unfinished|counted]
//   unfinished: every invented listener fetches one byte of a long episode
//   counted:    every invented listener fetches the whole of a short one
#include "handler/stats/counter.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>

namespace {

using handler::stats::AgentClassifier;
using handler::stats::AnsweredRequest;
using handler::stats::ByteSpan;
using handler::stats::Counter;
using handler::stats::EpisodeFacts;

constexpr std::int64_t kMorning = 1797811200000 + 9 * 3'600'000; // 2026-12-21 09:00 UTC
constexpr std::uint64_t kSampleEvery = 65'536;

// Ten minutes in 1 MB: a download takes 109,000 bytes.
const EpisodeFacts kLong{.episode_id = 1,
                         .podcast_id = 1,
                         .size = 1'000'000,
                         .duration_ms = 600'000,
                         .tag_bytes = 10'000};
// Thirty seconds in 1,000 bytes: a download takes the whole file.
const EpisodeFacts kShort{.episode_id = 2, .podcast_id = 1, .size = 1'000, .duration_ms = 30'000};

// Large blocks are mapped apart from the heap proper: both count.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double mib(std::size_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

class Client {
public:
    Client(const char* address, std::string agent)
        : peer_(*handler::stats::ParseIpAddress(address))
        , agent_(std::move(agent)) {}

    // One answered request for `span` of the episode.
    void fetch(Counter& counter, const EpisodeFacts& facts, ByteSpan span) const {
        const std::string range = "bytes=" + std::to_string(span.offset) + "-" +
                                  std::to_string(span.offset + span.length - 1);
        const AnsweredRequest answer{.time_ms = kMorning,
                                     .upload_path = "audio/flood.mp3",
                                     .method = "GET",
                                     .status = 206,
                                     .range = range,
                                     .forwarded_for = "",
                                     .user_agent = agent_,
                                     .peer = peer_,
                                     .sent = std::span(&span, 1)};
        counter.Add(MakeRecord(answer, {}), facts);
    }

private:
    handler::stats::IpAddress peer_;
    std::string agent_;
};

std::int64_t downloadsIn(const handler::stats::Tally& tally) {
    std::int64_t total = 0;
    for (const auto& [key, counts] : tally.episodes) {
        total += counts.downloads;
    }
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000;
    const std::string_view mode = argc > 2 ? argv[2] : "unfinished";
    if (mode != "unfinished" && mode != "counted") {
        std::fprintf(stderr, "usage: %s [pairs] [unfinished|counted]\n", argv[0]);
        return 2;
    }
    const AgentClassifier agents = *AgentClassifier::BuiltIn();
    const std::size_t heap_before = heapInUse();
    auto counter = std::make_unique<Counter>(agents);

    // Before the flood: one listener counted, one half-way through.
    const Client counted("192.0.2.10", "AntennaPod/3.2.0");
    const Client halfway("192.0.2.11", "Overcast/3.0");
    counted.fetch(*counter, kLong, {0, kLong.size});
    halfway.fetch(*counter, kLong, {0, 60'000});
    const std::int64_t before = downloadsIn(counter->TakeTally());

    const auto start = std::chrono::steady_clock::now();
    std::size_t peak = 0;
    std::int64_t invented_downloads = 0;
    std::uint64_t evicted = 0;
    std::uint64_t unremembered = 0;
    const auto take = [&] {
        const handler::stats::Tally tally = counter->TakeTally();
        evicted += tally.evicted;
        unremembered += tally.unremembered;
        return downloadsIn(tally);
    };
    for (std::uint64_t i = 0; i < pairs; ++i) {
        const Client invented("203.0.113.5", "AntennaPod/3.2.0 (" + std::to_string(i) + ")");
        if (mode == "unfinished") {
            invented.fetch(*counter, kLong, {100, 1});
        } else {
            invented.fetch(*counter, kShort, {0, kShort.size});
        }
        if (i % kSampleEvery == 0) {
            peak = std::max(peak, heapInUse());
            invented_downloads += take();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    invented_downloads += take();
    const std::size_t after_flood = heapInUse();
    peak = std::max(peak, after_flood);

    // After it: the one counted does not count again, the other two do.
    counted.fetch(*counter, kLong, {0, kLong.size});
    const std::int64_t recounted = downloadsIn(counter->TakeTally());
    halfway.fetch(*counter, kLong, {60'000, 60'000});
    const std::int64_t finished = downloadsIn(counter->TakeTally());
    const Client newcomer("198.51.100.20", "Pocket Casts");
    newcomer.fetch(*counter, kLong, {0, kLong.size});
    const std::int64_t newcomers = downloadsIn(counter->TakeTally());

    std::printf("%llu invented %s pairs in %.1f s (%.0f k/s)\n",
                static_cast<unsigned long long>(pairs),
                std::string(mode).c_str(),
                seconds,
                static_cast<double>(pairs) / seconds / 1000.0);
    std::printf("counter heap: peak %.1f MiB, after the flood %.1f MiB\n",
                mib(peak - heap_before),
                mib(after_flood - heap_before));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("process peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("invented downloads counted: %lld (%llu of them not remembered), unfinished pairs "
                "evicted: %llu\n",
                static_cast<long long>(invented_downloads),
                static_cast<unsigned long long>(unremembered),
                static_cast<unsigned long long>(evicted));
    std::printf("before the flood: %lld download; after it: the counted listener again %lld "
                "(0 expected), the half-way listener finishing %lld, a new listener %lld "
                "(1 expected each)\n",
                static_cast<long long>(before),
                static_cast<long long>(recounted),
                static_cast<long long>(finished),
                static_cast<long long>(newcomers));
    return 0;
}
