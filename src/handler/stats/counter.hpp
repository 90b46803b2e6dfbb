// The download counting rules, applied to answered media requests one record
// at a time. A listener is a keyed hash of the client's network and its
// User-Agent, with a random key made for each UTC day and never kept beyond
// it; a download is one listener receiving, within one UTC day, enough of an
// episode's bytes (the union of every range sent) to hold a minute of audio.
#pragma once

#include "handler/stats/agents.hpp"
#include "handler/stats/record.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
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
    std::uint64_t untracked = 0;    // refused by the limits below

    [[nodiscard]] bool empty() const;
};

// Adds the counts of `from` to `into`.
void MergeTally(Tally& into, Tally&& from);

// "2026-12-21" for a UtcDay number, and back (nullopt for any other text).
[[nodiscard]] std::string DayText(std::int64_t day);
[[nodiscard]] std::optional<std::int64_t> DayNumber(std::string_view text);

struct CounterLimits {
    // Listener-and-episode pairs followed in one day; beyond it new pairs are
    // not followed (a flood of invented User-Agents cannot exhaust memory:
    // a pair takes about 100 bytes, and two days are kept).
    std::size_t max_pairs_per_day = 300'000;
    // Separate byte ranges kept for one pair; further separate ones are not
    // kept (which can only count less).
    std::size_t max_spans_per_pair = 64;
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

    struct PairKey {
        std::uint64_t listener;
        std::int64_t episode_id;
        friend bool operator==(const PairKey&, const PairKey&) = default;
    };
    struct PairHash {
        std::size_t operator()(const PairKey& k) const noexcept;
    };
    struct Progress {
        std::vector<ByteSpan> covered; // sorted, disjoint; emptied once counted
        bool counted = false;
    };
    struct Day {
        std::int64_t number = 0;
        Key key{}; // made at random, lives only in memory
        std::unordered_map<PairKey, Progress, PairHash> pairs;
        std::unordered_set<PairKey, PairHash> podcast_listeners; // episode_id holds the podcast
    };

    [[nodiscard]] Day* dayFor(std::int64_t number);
    [[nodiscard]] std::uint64_t listenerOf(const DownloadRecord& record, const Day& day) const;
    void countDownload(const DownloadRecord& record,
                       const EpisodeFacts& facts,
                       const AgentClass& agent,
                       Day& day,
                       std::uint64_t listener);
    [[nodiscard]] const AgentClass& classify(const DownloadRecord& record);

    const AgentClassifier& agents_;
    CounterLimits limits_;
    // Today and yesterday: a record may reach the counter after midnight.
    std::vector<Day> days_;
    std::unordered_map<std::uint64_t, AgentClass> agent_cache_;
    Tally tally_;
};

} // namespace handler::stats
