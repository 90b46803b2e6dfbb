// The download counting rules, applied to answered media requests one record
// at a time. A listener is a keyed hash of the client's network and its
// User-Agent, with a random key made for each UTC day and never kept beyond
// it; a download is one listener receiving, within one UTC day, enough of an
// episode's bytes (the union of every range sent) to hold a minute of audio.
// What it remembers of a day fits budgets, so no flood of invented listeners
// can exhaust memory or crowd real ones out.
#pragma once

#include "handler/stats/agents.hpp"
#include "handler/stats/record.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace handler::stats {

// What the counting needs to know of an episode's audio.
struct EpisodeFacts {
    std::int64_t episode_id = 0;
    std::int64_t podcast_id = 0;   // the owning user
    std::uint64_t size = 0;        // bytes of the stored file
    std::int64_t duration_ms = 0;  // 0 when unknown
    std::uint64_t tag_bytes = 0;   // the leading ID3v2 tag, header included
    std::int64_t published_ms = 0; // the publication time, Unix milliseconds
};

// The bytes a listener must receive for a download: the ID3v2 tag plus 60
// seconds' worth of the rest at the file's average rate, or the whole file
// when it plays 60 seconds or less (or its length is unknown).
[[nodiscard]] std::uint64_t DownloadThreshold(const EpisodeFacts& facts);

// The size of the ID3v2 tag a file starts with (its 10-byte header, the tag
// and its footer when flagged), from the first ten bytes; 0 when there is none.
[[nodiscard]] std::uint64_t Id3v2TagSize(std::span<const unsigned char> head);

// UTC day number (days since 1970-01-01) of a time in Unix milliseconds.
[[nodiscard]] std::int64_t UtcDay(std::int64_t time_ms);

// Counts gathered since the last TakeTally, to be added to the stored ones.
struct Tally {
    struct EpisodeDay {
        std::int64_t podcast_id = 0;
        std::int64_t downloads = 0;
        std::int64_t early_downloads = 0; // before the publication time, kept apart
        std::int64_t bot_hits = 0;
    };

    struct PodcastDay {
        std::int64_t listeners = 0; // new distinct listeners with a download
    };

    // Keyed by (day, episode id), (day, podcast id), (day, podcast id, app name).
    std::map<std::pair<std::int64_t, std::int64_t>, EpisodeDay> episodes;
    std::map<std::pair<std::int64_t, std::int64_t>, PodcastDay> podcasts;
    std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::int64_t> apps;
    std::uint64_t late_records = 0; // for a day whose listeners are forgotten already
    std::uint64_t untracked = 0;    // byte ranges past max_spans_per_pair
    std::uint64_t evicted = 0;      // unfinished pairs forgotten to make room
    std::uint64_t unremembered = 0; // downloads counted with no room left to remember them

    [[nodiscard]] bool empty() const;
};

// Adds the counts of `from` to `into`.
void MergeTally(Tally& into, Tally&& from);

// "2026-12-21" for a UtcDay number, and back (nullopt for any other text).
[[nodiscard]] std::string DayText(std::int64_t day);
[[nodiscard]] std::optional<std::int64_t> DayNumber(std::string_view text);

struct CounterLimits {
    // Memory for the listener-and-episode pairs still short of a download,
    // both days kept together (about 180,000 pairs in 32 MiB). When it is
    // full, yesterday's go first, then the pair with the fewest bytes (of
    // those, the one idle longest): a flood of invented listeners fetching a
    // byte each pushes out only its own kind.
    std::size_t unfinished_bytes = std::size_t{32} << 20;
    // Memory for what was counted already, both days together: an 8-byte
    // keyed hash for every pair with a download and every listener of a
    // podcast, in tables at most 3/4 full (7/8 once they may not grow), and
    // the old table and the new one both held while one grows. 96 MiB hold
    // 7.3 million: 3.6 million downloads of as many new listeners, more when
    // listeners fetch several episodes. Past it a download still counts but
    // is not remembered, so the same listener may count again that day.
    std::size_t counted_bytes = std::size_t{96} << 20;
    // Separate byte ranges kept for one pair; further separate ones are not
    // kept (which can only count less).
    std::size_t max_spans_per_pair = 64;
};

// A set of 64-bit keyed hashes in one open-addressed table, 8 bytes a slot:
// the compact memory of the pairs already counted.
class FingerprintSet {
public:
    enum class Added { kNew, kPresent, kFull };

    [[nodiscard]] bool Contains(std::uint64_t fingerprint) const;
    // Grows only while the old and the new table together fit in `room` bytes.
    [[nodiscard]] Added Add(std::uint64_t fingerprint, std::size_t room);

    [[nodiscard]] std::size_t Bytes() const { return slots_.size() * sizeof(std::uint64_t); }

private:
    [[nodiscard]] std::size_t slotOf(std::uint64_t fingerprint) const;
    void grow();

    std::vector<std::uint64_t> slots_; // 0 marks a free slot
    std::size_t size_ = 0;
};

class Counter {
public:
    explicit Counter(const AgentClassifier& agents, CounterLimits limits = {});

    // Counts one answered request for the episode described by `facts`.
    void Add(const DownloadRecord& record, const EpisodeFacts& facts);

    // The counts since the previous call; clears them.
    [[nodiscard]] Tally TakeTally();

private:
    using Key = std::array<unsigned char, 16>;

    // An estimate, for the budget.
    static const std::size_t kUnfinishedPairBytes;

    struct Progress {
        std::vector<ByteSpan> covered; // sorted, disjoint
        std::uint64_t bytes = 0;       // their total
        std::uint64_t touched = 0;     // when bytes were last added, in requests
    };

    // Unfinished pairs in the order they are forgotten: fewest bytes, then
    // idle longest.
    using EvictionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    using Unfinished = std::unordered_map<std::uint64_t, Progress>;

    struct Day {
        std::int64_t number = 0;
        Key key{};             // made at random, lives only in memory
        Unfinished unfinished; // by pair fingerprint
        std::set<EvictionKey> eviction_order;
        std::size_t unfinished_bytes = 0; // an estimate of the two above
        // Pairs counted and podcasts' listeners with a download, by fingerprint.
        FingerprintSet counted;
    };

    [[nodiscard]] Day* dayFor(std::int64_t number);
    [[nodiscard]] std::uint64_t
    fingerprintOf(const DownloadRecord& record, const Day& day, char kind, std::int64_t id) const;
    void
    addSpans(const DownloadRecord& record, const EpisodeFacts& facts, Day& day, Progress& progress);
    void dropProgress(Day& day, Unfinished::iterator found);
    void makeRoomForUnfinished(Day& day);
    [[nodiscard]] bool remember(Day& day, std::uint64_t fingerprint);
    [[nodiscard]] bool forgetYesterday(const Day& today);
    void countDownload(const DownloadRecord& record,
                       const EpisodeFacts& facts,
                       const AgentClass& agent,
                       Day& day,
                       std::uint64_t pair);
    [[nodiscard]] const AgentClass& classify(const DownloadRecord& record);

    const AgentClassifier& agents_;
    CounterLimits limits_;
    // Today and yesterday: a record may reach the counter after midnight.
    // A deque, so forgetting yesterday leaves today where it is.
    std::deque<Day> days_;
    std::uint64_t requests_ = 0;
    std::unordered_map<std::uint64_t, AgentClass> agent_cache_;
    Tally tally_;
};

} // namespace handler::stats
