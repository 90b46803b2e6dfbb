// Synthetic request logs fed to the download counter, each with the counts a
// podcaster must see for it.
#include "handler/stats/counter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace {

using handler::stats::AgentClassifier;
using handler::stats::ByteSpan;
using handler::stats::Counter;
using handler::stats::EpisodeFacts;
using handler::stats::TrustedProxies;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kMidnight = 1797811200000; // 2026-12-21 00:00 UTC
constexpr std::int64_t kMorning = kMidnight + 9 * kHour;

// 1 MB of which 10 kB are the ID3v2 tag, playing ten minutes: a minute is
// 99,000 bytes of audio, so a download takes 109,000 bytes.
constexpr std::uint64_t kSize = 1'000'000;
constexpr std::uint64_t kThreshold = 109'000;
const EpisodeFacts kEpisode{.episode_id = 7,
                            .podcast_id = 3,
                            .size = kSize,
                            .duration_ms = 600'000,
                            .tag_bytes = 10'000,
                            .published_ms = kMidnight - kDay};

constexpr const char* kAntennaPod = "AntennaPod/3.2.0";
constexpr const char* kOvercast = "Overcast/3.0 (+http://overcast.fm/; iOS podcast app)";

struct Line {
    std::int64_t at_ms = kMorning;
    std::string peer = "198.51.100.7";
    std::string agent = kAntennaPod;
    std::string method = "GET";
    int status = 206;
    std::string range;
    std::vector<ByteSpan> sent;
    std::string forwarded_for;
};

Line full(Line line = {}) {
    line.status = 200;
    line.sent = {{0, kSize}};
    return line;
}

Line ranged(std::uint64_t first, std::uint64_t length, Line line = {}) {
    line.status = 206;
    line.range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1);
    line.sent = {{first, length}};
    return line;
}

Line at(std::int64_t time_ms, Line line) {
    line.at_ms = time_ms;
    return line;
}

Line from(std::string peer, Line line) {
    line.peer = std::move(peer);
    return line;
}

Line agent(std::string user_agent, Line line) {
    line.agent = std::move(user_agent);
    return line;
}

std::vector<Line> twentyRanges() {
    std::vector<Line> lines;
    for (std::uint64_t i = 0; i < 20; ++i) {
        lines.push_back(ranged(i * (kSize / 20), kSize / 20));
    }
    return lines;
}

struct Counts {
    std::int64_t downloads = 0;
    std::int64_t listeners = 0;
    std::int64_t bot_hits = 0;
    std::int64_t early = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{downloads " << c.downloads << ", listeners " << c.listeners << ", bot hits "
        << c.bot_hits << ", early " << c.early << "}";
}

struct Case {
    const char* name;
    std::vector<Line> log;
    Counts expected;
    std::string trusted = "";
    std::optional<EpisodeFacts> facts = std::nullopt;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

Counts replay(const Case& c) {
    static const AgentClassifier agents = *AgentClassifier::BuiltIn();
    const TrustedProxies trusted = *TrustedProxies::Parse(c.trusted);
    Counter counter(agents);
    for (const Line& line : c.log) {
        const handler::stats::AnsweredRequest answer{
            .time_ms = line.at_ms,
            .upload_path = "audio/1_pilot.mp3",
            .method = line.method,
            .status = line.status,
            .range = line.range,
            .forwarded_for = line.forwarded_for,
            .user_agent = line.agent,
            .peer = *handler::stats::ParseIpAddress(line.peer),
            .sent = line.sent,
        };
        counter.Add(MakeRecord(answer, trusted), c.facts.value_or(kEpisode));
    }
    const handler::stats::Tally tally = counter.TakeTally();
    Counts counts;
    for (const auto& [key, episode] : tally.episodes) {
        counts.downloads += episode.downloads;
        counts.bot_hits += episode.bot_hits;
        counts.early += episode.early_downloads;
    }
    for (const auto& [key, podcast] : tally.podcasts) {
        counts.listeners += podcast.listeners;
    }
    return counts;
}

const Case kCases[] = {
    {"twenty ranges from one listener covering the file", twentyRanges(), {1, 1, 0, 0}},
    {"one address, two apps, each past the threshold",
     {full(), agent(kOvercast, full())},
     {2, 2, 0, 0}},
    {"a 0-1 probe alone", {ranged(0, 2)}, {0, 0, 0, 0}},
    {"a probe then a full fetch", {ranged(0, 2), full()}, {1, 1, 0, 0}},
    {"HEAD", {[] { Line l = full(); l.method = "HEAD"; return l; }()}, {0, 0, 0, 0}},
    {"a repeat three hours later the same day",
     {full(), at(kMorning + 3 * kHour, full())},
     {1, 1, 0, 0}},
    {"the next UTC day counts again", {full(), at(kMorning + kDay, full())}, {2, 2, 0, 0}},
    {"threshold minus one byte", {ranged(0, kThreshold - 1)}, {0, 0, 0, 0}},
    {"exactly the threshold", {ranged(0, kThreshold)}, {1, 1, 0, 0}},
    {"the threshold reached across two ranges with a gap filled later",
     {ranged(0, 50'000), ranged(60'000, 49'000), ranged(50'000, 10'000)},
     {1, 1, 0, 0}},
    // Their sizes add up past the threshold; only their union matters.
    {"overlapping retries whose union is below the threshold",
     {ranged(0, 60'000), ranged(30'000, 70'000), ranged(50'000, kThreshold - 1 - 50'000)},
     {0, 0, 0, 0}},
    {"an aborted bytes=0- after 50 KB",
     {[] {
         Line l;
         l.range = "bytes=0-";
         l.sent = {{0, 50 * 1024}};
         return l;
     }()},
     {0, 0, 0, 0}},
    {"not found and refused ranges",
     {[] { Line l = full(); l.status = 404; return l; }(),
      [] { Line l = full(); l.status = 416; return l; }()},
     {0, 0, 0, 0}},
    {"a bot", {agent("Mozilla/5.0 (compatible; Googlebot/2.1)", full())}, {0, 0, 1, 0}},
    {"an HTTP library", {agent("python-requests/2.31.0", full())}, {0, 0, 1, 0}},
    {"an empty User-Agent", {agent("", full())}, {0, 0, 1, 0}},
    {"two IPv6 addresses in one /64",
     {from("2001:db8:1:2::10", full()), from("2001:db8:1:2:ffff::1", full())},
     {1, 1, 0, 0}},
    {"two IPv6 addresses in two /64s",
     {from("2001:db8:1:2::10", full()), from("2001:db8:1:3::10", full())},
     {2, 2, 0, 0}},
    {"a forged X-Forwarded-For from an untrusted peer is ignored",
     {[] { Line l = full(); l.forwarded_for = "203.0.113.1"; return l; }(),
      [] { Line l = full(); l.forwarded_for = "203.0.113.2"; return l; }()},
     {1, 1, 0, 0}},
    {"a trusted front's X-Forwarded-For tells its clients apart",
     {[] { Line l = from("10.0.0.2", full()); l.forwarded_for = "203.0.113.1"; return l; }(),
      [] { Line l = from("10.0.0.2", full()); l.forwarded_for = "203.0.113.2"; return l; }()},
     {2, 2, 0, 0},
     "10.0.0.0/8"},
    {"a download before publication is kept apart",
     {full()},
     {0, 0, 0, 1},
     "",
     EpisodeFacts{.episode_id = 7,
                  .podcast_id = 3,
                  .size = kSize,
                  .duration_ms = 600'000,
                  .tag_bytes = 10'000,
                  .published_ms = kMorning + kHour}},
    {"an episode of a minute or less needs the whole file",
     {ranged(0, kSize - 1)},
     {0, 0, 0, 0},
     "",
     EpisodeFacts{.episode_id = 7, .podcast_id = 3, .size = kSize, .duration_ms = 60'000}},
};

class CounterLog : public testing::TestWithParam<Case> {};

TEST_P(CounterLog, GivesTheExpectedCounts) {
    EXPECT_EQ(replay(GetParam()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Logs,
                         CounterLog,
                         testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             std::string name;
                             for (const char* c = param.param.name; *c != '\0'; ++c) {
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST(Counter, OneListenerOnTwoEpisodesIsOneListenerOfThePodcast) {
    const AgentClassifier agents = *AgentClassifier::BuiltIn();
    Counter counter(agents);
    EpisodeFacts second = kEpisode;
    second.episode_id = 8;
    const std::vector<ByteSpan> whole{{0, kSize}};
    handler::stats::AnsweredRequest answer{.time_ms = kMorning,
                                           .upload_path = "audio/1_pilot.mp3",
                                           .method = "GET",
                                           .status = 200,
                                           .range = "",
                                           .forwarded_for = "",
                                           .user_agent = kAntennaPod,
                                           .peer = *handler::stats::ParseIpAddress("192.0.2.9"),
                                           .sent = whole};
    counter.Add(MakeRecord(answer, {}), kEpisode);
    counter.Add(MakeRecord(answer, {}), second);
    const handler::stats::Tally tally = counter.TakeTally();
    ASSERT_EQ(tally.podcasts.size(), 1u);
    EXPECT_EQ(tally.podcasts.begin()->second.listeners, 1);
    EXPECT_EQ(tally.episodes.size(), 2u);
    EXPECT_EQ(tally.apps.at({handler::stats::UtcDay(kMorning), 3, "AntennaPod"}), 2);
    EXPECT_TRUE(counter.TakeTally().empty()) << "a tally is handed over once";
}

TEST(Counter, ThresholdRoundsUpAndStaysWithinTheFile) {
    struct Check {
        EpisodeFacts facts;
        std::uint64_t expected;
    };
    const Check checks[] = {
        {kEpisode, kThreshold},
        // 1000 bytes over 61 s: a minute is 983.6 bytes, rounded up.
        {{.size = 1000, .duration_ms = 61'000}, 984},
        {{.size = 1000, .duration_ms = 60'000}, 1000},
        // Unknown length: only the whole file is sure to hold a minute.
        {{.size = 1000, .duration_ms = 0}, 1000},
        // A tag larger than the file claims (a damaged tag): never past the end.
        {{.size = 1000, .duration_ms = 600'000, .tag_bytes = 5000}, 1000},
    };
    for (const Check& check : checks) {
        EXPECT_EQ(DownloadThreshold(check.facts), check.expected) << check.facts.size;
    }
}

TEST(Counter, ReadsTheId3v2TagSize) {
    struct Check {
        std::array<unsigned char, 10> head;
        std::uint64_t expected;
    };
    const Check checks[] = {
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x02, 0x01}, 10 + 257},
        {{'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 0x7f}, 10 + 127 + 10}, // with a footer
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0}, 0},               // not synchsafe
        {{0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0, 0, 0}, 0},            // an MPEG frame: no tag
    };
    for (const Check& check : checks) {
        EXPECT_EQ(handler::stats::Id3v2TagSize(check.head), check.expected);
    }
}

TEST(Counter, KnowsAProbeInAnySpellingHttpAllows) {
    struct Check {
        const char* range;
        bool probe;
    };
    const Check checks[] = {
        {"bytes=0-1", true},
        {"Bytes = 0-1", true},
        {"BYTES=0-1\t", true},
        {"bytes=0-10", false},
        {"bytes=0-1,5-6", false},
        {"bytes=1-1", false},
        {"bytes=0-", false},
        {"", false},
    };
    for (const Check& check : checks) {
        EXPECT_EQ(handler::stats::IsProbeRange(check.range), check.probe) << check.range;
    }
}

TEST(Counter, UtcDaysStartAtMidnight) {
    EXPECT_EQ(handler::stats::UtcDay(kMidnight), 20808);
    EXPECT_EQ(handler::stats::UtcDay(kMidnight - 1), 20807);
    EXPECT_EQ(handler::stats::UtcDay(-1), -1);
}

} // namespace
