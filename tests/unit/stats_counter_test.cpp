// Synthetic request logs fed to the download counter, each with the counts a
// podcaster must see for it; and floods of invented listeners with tiny limits.
#include "handler/stats/counter.hpp"
#include "handler/stats/service.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <regex>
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
// Published a day before kMidnight, so requests at kMorning are not early. Cases that need other
// facts pass their own.
const EpisodeFacts kEpisode{.episode_id = 7,
                            .podcast_id = 3,
                            .size = kSize,
                            .duration_ms = 600'000,
                            .tag_bytes = 10'000,
                            .published_ms = kMidnight - kDay};

constexpr const char* kAntennaPod = "AntennaPod/3.2.0";
constexpr const char* kOvercast = "Overcast/3.0 (+http://overcast.fm/; iOS podcast app)";

// One line of a synthetic log. It owns its strings and spans, because the request built from it in
// replay only views them. The default is a 206 that sent nothing; the helpers below take a line by
// value and change a few fields, so they can be nested, as in from(peer, full()).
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

// The end in a Range header is inclusive, so ranged(0, 2) asks for "bytes=0-1", the probe. A span
// is an offset and a length instead. The length must be at least 1, since first + length - 1 is
// unsigned and would wrap for an empty range at offset 0.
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

// Twenty pieces of 50,000 bytes. The third brings the total to 150,000, past the threshold, and
// the other seventeen must not count as further downloads.
std::vector<Line> twentyRanges() {
    std::vector<Line> lines;
    for (std::uint64_t i = 0; i < 20; ++i) {
        lines.push_back(ranged(i * (kSize / 20), kSize / 20));
    }
    return lines;
}

// The cases fill this by position: {0, 0, 1, 0} is one bot hit and {0, 0, 0, 1} one early
// download.
struct Counts {
    std::int64_t downloads = 0;
    std::int64_t listeners = 0;
    std::int64_t bot_hits = 0;
    std::int64_t early = 0;

    friend bool operator==(const Counts&, const Counts&) = default;
};

// GoogleTest finds this by its argument's type and uses it for failure messages, where it would
// otherwise show raw bytes.
void PrintTo(const Counts& c, std::ostream* os) {
    *os << "{downloads " << c.downloads << ", listeners " << c.listeners << ", bot hits "
        << c.bot_hits << ", early " << c.early << "}";
}

// The two fields with defaults stand last so that most cases can leave them out. Without facts of
// its own a case runs against kEpisode.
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

// Each case gets a new counter, so nothing remembered from one log affects the next. The
// classifier holds no results of a case and is parsed just once for the whole suite.
Counts replay(const Case& c) {
    static const AgentClassifier agents = *AgentClassifier::BuiltIn();
    const TrustedProxies trusted = *TrustedProxies::Parse(c.trusted);
    Counter counter(agents);
    // The order of the lines matters: they are fed as listed, so a case can fill a gap late or
    // send a probe before the full fetch.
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
        // MakeRecord turns the request into a record while the line it views is still alive; the
        // trusted proxies decide there whether the forwarded address is used.
        counter.Add(MakeRecord(answer, trusted), c.facts.value_or(kEpisode));
    }
    const handler::stats::Tally tally = counter.TakeTally();
    Counts counts;
    for (const auto& [key, episode] : tally.episodes) {
        counts.downloads += episode.downloads;
        counts.bot_hits += episode.bot_hits;
        counts.early += episode.early_downloads;
    }
    // The sums run over all keys, including days. One person who downloads on two days is
    // therefore two listeners here, as in the case of the next UTC day.
    for (const auto& [key, podcast] : tally.podcasts) {
        counts.listeners += podcast.listeners;
    }
    return counts;
}

// The byte counts sit right at the limits. In the gap case the first two ranges give 99,000 bytes
// and the last adds the missing 10,000, exactly the threshold. The overlapping retries send
// 188,999 bytes in all, but their union ends at 108,999, one byte short. The episode of 60 seconds
// needs all of its bytes, so missing the last one is enough to lose the download.
const Case kCases[] = {
    {"twenty ranges from one listener covering the file", twentyRanges(), {1, 1, 0, 0}},
    {"one address, two apps, each past the threshold",
     {full(), agent(kOvercast, full())},
     {2, 2, 0, 0}},
    {"a 0-1 probe alone", {ranged(0, 2)}, {0, 0, 0, 0}},
    {"a probe then a full fetch", {ranged(0, 2), full()}, {1, 1, 0, 0}},
    {"HEAD",
     {[] {
         // The line still claims the whole file as sent, so the method alone has to keep it from
         // counting.
         Line l = full();
         l.method = "HEAD";
         return l;
     }()},
     {0, 0, 0, 0}},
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
         // 51,200 bytes were sent, less than half of the threshold. The open range asks for the
         // whole file, so counting by the request instead of the bytes sent would give a download.
         Line l;
         l.range = "bytes=0-";
         l.sent = {{0, 50 * 1024}};
         return l;
     }()},
     {0, 0, 0, 0}},
    {"not found and refused ranges",
     {[] {
          // Keeps the full span of bytes, so that the status must be what excludes it; the 416
          // below does the same.
          Line l = full();
          l.status = 404;
          return l;
      }(),
      [] {
          Line l = full();
          l.status = 416;
          return l;
      }()},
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
     {[] {
          // Both lines come from the default peer, which no trusted range covers. Believing the
          // header would make two listeners out of one.
          Line l = full();
          l.forwarded_for = "203.0.113.1";
          return l;
      }(),
      [] {
          Line l = full();
          l.forwarded_for = "203.0.113.2";
          return l;
      }()},
     {1, 1, 0, 0}},
    {"a trusted front's X-Forwarded-For tells its clients apart",
     {[] {
          Line l = from("10.0.0.2", full());
          l.forwarded_for = "203.0.113.1";
          return l;
      }(),
      [] {
          Line l = from("10.0.0.2", full());
          l.forwarded_for = "203.0.113.2";
          return l;
      }()},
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
                             // Test names may hold only letters, digits and underscores, so "a 0-1
                             // probe alone" becomes a_0_1_probe_alone. Two cases whose names
                             // differ only in punctuation would clash.
                             std::string name;
                             for (const char* c = param.param.name; *c != '\0'; ++c) {
                                 // The cast is needed because std::isalnum is undefined for
                                 // negative values, which a plain char can have.
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             }
                             return name;
                         });

TEST(Counter, OneListenerOnTwoEpisodesIsOneListenerOfThePodcast) {
    const AgentClassifier agents = *AgentClassifier::BuiltIn();
    Counter counter(agents);
    // The two answers are the same; the facts passed with them say which episode is meant.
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
    // Apps are counted by downloads, not listeners: one person with two episodes gives 2 under
    // this day, podcast and app.
    EXPECT_EQ(tally.apps.at({handler::stats::UtcDay(kMorning), 3, "AntennaPod"}), 2);
    EXPECT_TRUE(counter.TakeTally().empty()) << "a tally is handed over once";
}

// A 206 answer that sent `span` (its Range header any but a probe); it views
// `user_agent` and `span`.
handler::stats::AnsweredRequest rangedAnswer(const char* peer,
                                             const std::string& user_agent,
                                             const ByteSpan& span,
                                             std::int64_t time_ms) {
    return {.time_ms = time_ms,
            .upload_path = "audio/1_pilot.mp3",
            .method = "GET",
            .status = 206,
            .range = "bytes=0-",
            .forwarded_for = "",
            .user_agent = user_agent,
            .peer = *handler::stats::ParseIpAddress(peer),
            .sent = std::span(&span, 1)};
}

// One client after another, each with a User-Agent of its own, as a flood
// of invented listeners arrives; and the real listeners around it.
class FloodedCounter : public testing::Test {
protected:
    // Far more than fits: at about 200 bytes a pair, 16 KiB hold some eighty, so over 9,900 of
    // these must be evicted.
    static constexpr std::size_t kFlood = 10'000;
    static constexpr handler::stats::CounterLimits kTiny{.unfinished_bytes = 16 * 1024,
                                                         .counted_bytes = 4 * 1024};

    void fetch(const char* peer,
               const std::string& user_agent,
               ByteSpan span,
               std::int64_t time_ms = kMorning,
               const EpisodeFacts& facts = kEpisode) {
        // The request views the arguments of this call, so it is turned into a record at once and
        // not kept.
        counter_.Add(MakeRecord(rangedAnswer(peer, user_agent, span, time_ms), {}), facts);
    }

    // A byte each from invented listeners on one address.
    void flood(std::int64_t time_ms = kMorning) {
        // The address, the byte and the episode are the same each time. Only the number in the
        // User-Agent makes each request a listener of its own.
        for (std::size_t i = 0; i < kFlood; ++i) {
            fetch("203.0.113.5", "AntennaPod/3.2.0 (" + std::to_string(i) + ")", {100, 1}, time_ms);
        }
    }

    // Takes the tally, so each call reports only what happened since the one before. The tally
    // stays in tally_ for tests that also look at evictions or listeners, until the next call
    // replaces it.
    std::int64_t downloads() {
        tally_ = counter_.TakeTally();
        std::int64_t total = 0;
        for (const auto& [key, episode] : tally_.episodes) {
            total += episode.downloads;
        }
        return total;
    }

    // Declared before counter_ because members are constructed in that order and the counter is
    // built with this classifier.
    const AgentClassifier agents_ = *AgentClassifier::BuiltIn();
    Counter counter_{agents_, kTiny};
    handler::stats::Tally tally_;
};

TEST_F(FloodedCounter, RealListenersStillCountAfterAFloodOfInventedOnes) {
    fetch("192.0.2.10", kAntennaPod, {0, kSize});
    fetch("192.0.2.11", kOvercast, {0, 60'000});
    ASSERT_EQ(downloads(), 1);

    flood();
    EXPECT_EQ(downloads(), 0);
    EXPECT_GT(tally_.evicted, kFlood * 9 / 10) << "a pair takes about 200 bytes of the 16 KiB";
    // Fewer than the whole flood, as the last pairs still fit in memory at the end.
    EXPECT_LT(tally_.evicted, kFlood);

    fetch("192.0.2.10", kAntennaPod, {0, kSize});
    EXPECT_EQ(downloads(), 0) << "counted before the flood: remembered through it";
    // 60,000 bytes from before the flood and 49,000 now make 109,000. If the first part had been
    // forgotten, this would fall short.
    fetch("192.0.2.11", kOvercast, {60'000, kThreshold - 60'000});
    EXPECT_EQ(downloads(), 1) << "half-way before the flood: more bytes than any invented pair";
    fetch("198.51.100.20", "Pocket Casts", {0, kThreshold});
    EXPECT_EQ(downloads(), 1) << "new after the flood";
    EXPECT_EQ(tally_.podcasts.begin()->second.listeners, 1);
}

TEST_F(FloodedCounter, FewestBytesAreForgottenFirstAndOfThoseTheOldest) {
    flood();
    // A listener with two bytes outlives every one-byte pair.
    fetch("192.0.2.12", kOvercast, {0, 2'000});
    flood();
    // Together with the 2,000 bytes sent between the floods this makes exactly the threshold, so
    // the download proves that the pair survived the second flood.
    fetch("192.0.2.12", kOvercast, {2'000, kThreshold - 2'000});
    EXPECT_EQ(downloads(), 1);
    // The newest one-byte pairs are kept, the oldest gone: the last invented
    // listener completes a download, the first does not.
    fetch("203.0.113.5", "AntennaPod/3.2.0 (0)", {101, kThreshold - 1});
    // The 108,999 bytes from offset 101 are one short. Only a pair whose earlier byte at offset
    // 100 is still kept reaches 109,000, which the first listener's no longer is and the last
    // one's is.
    EXPECT_EQ(downloads(), 0);
    fetch("203.0.113.5",
          "AntennaPod/3.2.0 (" + std::to_string(kFlood - 1) + ")",
          {101, kThreshold - 1});
    EXPECT_EQ(downloads(), 1);
}

TEST_F(FloodedCounter, DownloadsPastTheCountedMemoryStillCount) {
    // The whole of a short episode for each invented listener: every one a download.
    const EpisodeFacts jingle{
        .episode_id = 9, .podcast_id = 3, .size = 1'000, .duration_ms = 30'000};
    fetch("192.0.2.10", kAntennaPod, {0, kSize});
    ASSERT_EQ(downloads(), 1);
    for (std::size_t i = 0; i < kFlood; ++i) {
        // The jingle lasts 30 seconds, so its threshold is all of its 1,000 bytes and each fetch
        // completes a download at once. This fills the memory of counted pairs, not that of
        // unfinished ones.
        fetch("203.0.113.5", "Overcast/" + std::to_string(i), {0, jingle.size}, kMorning, jingle);
    }
    EXPECT_EQ(downloads(), static_cast<std::int64_t>(kFlood));
    EXPECT_GT(tally_.unremembered, 0U) << "4 KiB hold a few hundred fingerprints";
    fetch("192.0.2.10", kAntennaPod, {0, kSize});
    // When full, the memory of counted pairs refuses new entries instead of dropping old ones, so
    // the earliest listener is still recognised.
    EXPECT_EQ(downloads(), 0) << "counted before: still remembered";
    fetch("198.51.100.20", "Pocket Casts", {0, kSize});
    EXPECT_EQ(downloads(), 1);
}

// Even yesterday's pair with more bytes than any of today's: only a late
// record could still add to it.
TEST_F(FloodedCounter, YesterdayIsForgottenFirstWhenTodayNeedsRoom) {
    // One minute before midnight, with the flood starting one minute after it, so the two fall on
    // different UTC days.
    const std::int64_t before_midnight = kMidnight + kDay - 60'000;
    fetch("192.0.2.13", kOvercast, {0, 50'000}, before_midnight);
    const std::int64_t after_midnight = kMidnight + kDay + 60'000;
    flood(after_midnight);
    (void)downloads();
    // Copied now, because the next call of downloads() replaces tally_.
    const std::uint64_t evicted = tally_.evicted;
    // The rest of yesterday's download, late: that day is forgotten.
    fetch("192.0.2.13", kOvercast, {50'000, kThreshold}, before_midnight + 1);
    // The late record has 109,000 bytes, enough for a download by itself. It is still not counted,
    // as its day has been dropped, and shows up as a late record instead.
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(tally_.late_records, 1U);
    EXPECT_GT(evicted, 0U);
}

// The running statistics say what a flood pushed out, in one line.
TEST(FloodedStatistics, LogWhatWasEvicted) {
    const std::filesystem::path dir = support::freshTestDir("echomill_flood_");
    support::writeFile(dir / "uploads/audio/1_pilot.mp3", std::string(kSize, 'a'));
    auto store = store::Store::New((dir / "echomill.db").string());
    ASSERT_TRUE(store) << store.error().message;
    const std::int64_t user = *(*store)->CreateUser("a@example.org", "x");
    ASSERT_TRUE((*store)->CreateEpisode(user, "Pilot", "", "audio/1_pilot.mp3", "", store::Utc(0)));
    handler::stats::StatsConfig config;
    // Larger than the 2,000 records sent, so none is lost in the queue. A dropped record would
    // lower the number of evictions; the check of Dropped() below confirms the premise.
    config.queue_capacity = 4096;
    config.limits.unfinished_bytes = 16 * 1024;

    // Capture starts before the statistics do and is read after Stop, so the log line is looked
    // for only once they have ended.
    testing::internal::CaptureStderr();
    auto stats = handler::stats::DownloadStats::Start(**store, dir / "uploads", config);
    ASSERT_TRUE(stats) << stats.error();
    const ByteSpan one_byte{100, 1};
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (int i = 0; i < 2000; ++i) {
        const std::string user_agent = "AntennaPod/3.2.0 (" + std::to_string(i) + ")";
        (*stats)->Record(rangedAnswer("203.0.113.5", user_agent, one_byte, now));
    }
    (*stats)->Stop();
    const std::string log = testing::internal::GetCapturedStderr();

    ASSERT_EQ((*stats)->Dropped(), 0U);
    const std::regex line(
        "statistics: (\\d+) unfinished listener-episode pairs evicted in the last minute\n");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(log, found, line)) << log;
    // About eighty of the 2,000 pairs fit in 16 KiB, which leaves some 1,900 evicted; the bound
    // allows for pairs of a somewhat different size.
    EXPECT_GT(std::stoi(found[1]), 1800) << "all but the hundred or so 16 KiB hold";
    EXPECT_EQ(found.suffix().str().find("evicted"), std::string::npos) << "one line: " << log;
    std::filesystem::remove_all(dir);
}

TEST(FingerprintSet, HoldsWhatWasAddedWithinItsRoom) {
    handler::stats::FingerprintSet set;
    using Added = handler::stats::FingerprintSet::Added;
    // A fixed start gives the same sequence in each run. It must not be zero, since the shifts and
    // XORs below turn zero into zero and the values would never change.
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    std::vector<std::uint64_t> added;
    for (;;) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const Added result = set.Add(x, 8 * 1024);
        if (result == Added::kFull) {
            break;
        }
        // The generator does not repeat a value within so short a run, so anything but kNew would
        // mean the set mistook one fingerprint for another.
        ASSERT_EQ(result, Added::kNew);
        added.push_back(x);
    }
    // At 8 bytes a slot, growing from 256 to 512 slots needs 2,048 + 4,096 = 6,144 bytes at once.
    // The next step would need 4,096 + 8,192 = 12,288, over the limit, so adding stops at 7/8 of
    // 512, which is 448.
    EXPECT_LE(set.Bytes(), 8U * 1024);
    // 8 KiB: the old and the new table while growing, so at most 512 slots, 7/8 of them full.
    EXPECT_EQ(added.size(), 448U);
    // Asking a full set for a value it holds must give kPresent, not kFull: the search comes
    // before the check for room.
    for (const std::uint64_t fingerprint : added) {
        EXPECT_TRUE(set.Contains(fingerprint));
        EXPECT_EQ(set.Add(fingerprint, 8 * 1024), Added::kPresent);
    }
    EXPECT_FALSE(set.Contains(x)) << "refused when full";
    // Zero was never added, so an unused slot must not pass for it.
    EXPECT_FALSE(set.Contains(0));
}

TEST(Counter, ThresholdRoundsUpAndStaysWithinTheFile) {
    struct Check {
        EpisodeFacts facts;
        std::uint64_t expected;
    };

    // The threshold is the tag plus one minute's share of the remaining bytes, rounded up and at
    // most the file size. Rounding down would accept 983 bytes in the second row, a little less
    // than a minute.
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

    // Each of the four size bytes gives seven bits: 0x02 0x01 is 2·128 + 1 = 257, and the 10-byte
    // header is added. The flag 0x10 announces a footer of 10 more bytes. A size byte with its top
    // bit set, such as 0x80, makes the tag invalid and the result 0.
    const Check checks[] = {
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x02, 0x01}, 10 + 257},
        {{'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 0x7f}, 10 + 127 + 10}, // with a footer
        {{'I', 'D', '3', 3, 0, 0, 0, 0, 0x80, 0}, 0},                // not synchsafe
        {{0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0, 0, 0}, 0},             // an MPEG frame: no tag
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

    // The false rows stand close to the probe: "0-10" begins with the same characters, "0-1,5-6"
    // adds a second range, and "0-" has no end. A check of the beginning alone would take the
    // first two for probes.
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
    // One millisecond before the epoch belongs to day -1. Integer division in C++ rounds towards
    // zero and would give 0, so the day has to be rounded down.
    EXPECT_EQ(handler::stats::UtcDay(-1), -1);
}

} // namespace
