#include "handler/stats/counter.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

namespace handler::stats {

namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;
constexpr std::int64_t kCountedMillis = 60'000;
// Distinct User-Agents whose class is remembered before the memory starts over.
constexpr std::size_t kMaxCachedAgents = 10'000;

static_assert(crypto_shorthash_KEYBYTES == 16);
static_assert(crypto_shorthash_BYTES == 8);

// Adds [span] to the sorted, disjoint `covered`, joining what overlaps or
// touches; false (and `covered` unchanged) when that would keep more than
// `max_spans` separate pieces.
bool addSpan(std::vector<ByteSpan>& covered, ByteSpan span, std::size_t max_spans) {
    std::uint64_t start = span.offset;
    std::uint64_t end = span.offset + span.length;
    std::vector<ByteSpan> merged;
    merged.reserve(covered.size() + 1);
    bool placed = false;
    for (const ByteSpan& piece : covered) {
        const std::uint64_t piece_end = piece.offset + piece.length;
        if (piece_end < start) {
            merged.push_back(piece);
        } else if (end < piece.offset) {
            if (!placed) {
                merged.push_back(ByteSpan{start, end - start});
                placed = true;
            }
            merged.push_back(piece);
        } else {
            start = std::min(start, piece.offset);
            end = std::max(end, piece_end);
        }
    }
    if (!placed) {
        merged.push_back(ByteSpan{start, end - start});
    }
    if (merged.size() > max_spans) {
        return false;
    }
    covered = std::move(merged);
    return true;
}

std::uint64_t coveredBytes(const std::vector<ByteSpan>& covered) {
    std::uint64_t total = 0;
    for (const ByteSpan& piece : covered) {
        total += piece.length;
    }
    return total;
}

} // namespace

std::uint64_t DownloadThreshold(const EpisodeFacts& facts) {
    if (facts.duration_ms <= kCountedMillis) {
        return facts.size;
    }
    const std::uint64_t tag = std::min(facts.tag_bytes, facts.size);
    const std::uint64_t audio = facts.size - tag;
    const auto duration = static_cast<std::uint64_t>(facts.duration_ms);
    // audio × 60 s ÷ duration, rounded up, in two steps so no product overflows.
    const std::uint64_t whole = audio / duration;
    const std::uint64_t rest = audio % duration;
    const std::uint64_t minute =
        whole * kCountedMillis + (rest * kCountedMillis + duration - 1) / duration;
    return std::min(facts.size, tag + minute);
}

std::uint64_t Id3v2TagSize(std::span<const unsigned char> head) {
    constexpr std::uint64_t kHeaderBytes = 10;
    constexpr std::uint64_t kFooterBytes = 10;
    constexpr unsigned char kFooterFlag = 0x10;
    if (head.size() < kHeaderBytes || head[0] != 'I' || head[1] != 'D' || head[2] != '3' ||
        head[3] == 0xff || head[4] == 0xff) {
        return 0;
    }
    std::uint64_t size = 0;
    for (std::size_t i = 6; i < 10; ++i) {
        if (head[i] & 0x80) {
            return 0; // not a synchsafe integer: not a tag header
        }
        size = (size << 7) | head[i];
    }
    const bool footer = head[3] >= 4 && (head[5] & kFooterFlag) != 0;
    return kHeaderBytes + size + (footer ? kFooterBytes : 0);
}

std::int64_t UtcDay(std::int64_t time_ms) {
    std::int64_t day = time_ms / kMillisPerDay;
    if (time_ms % kMillisPerDay < 0) {
        --day;
    }
    return day;
}

bool Tally::empty() const {
    return episodes.empty() && podcasts.empty() && apps.empty();
}

void MergeTally(Tally& into, Tally&& from) {
    for (auto& [key, counts] : from.episodes) {
        Tally::EpisodeDay& sum = into.episodes[key];
        sum.podcast_id = counts.podcast_id;
        sum.downloads += counts.downloads;
        sum.early_downloads += counts.early_downloads;
        sum.bot_hits += counts.bot_hits;
    }
    for (auto& [key, counts] : from.podcasts) {
        into.podcasts[key].listeners += counts.listeners;
    }
    for (auto& [key, downloads] : from.apps) {
        into.apps[key] += downloads;
    }
    into.late_records += from.late_records;
    into.untracked += from.untracked;
}

std::string DayText(std::int64_t day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    return fmt::format("{:04}-{:02}-{:02}",
                       static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::optional<std::int64_t> DayNumber(std::string_view text) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    const auto number = [&text](std::size_t at, std::size_t length, auto& out) {
        const char* first = text.data() + at;
        const auto [end, ec] = std::from_chars(first, first + length, out);
        return ec == std::errc{} && end == first + length;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(0, 4, year) ||
        !number(5, 2, month) || !number(8, 2, day)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{
        std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date).time_since_epoch().count();
}

std::size_t Counter::PairHash::operator()(const PairKey& k) const noexcept {
    // The listener half is already a keyed hash; the episode only spreads it.
    return static_cast<std::size_t>(k.listener ^
                                    (static_cast<std::uint64_t>(k.episode_id) * 0x9e3779b97f4a7c15ULL));
}

Counter::Counter(const AgentClassifier& agents, CounterLimits limits)
    : agents_(agents)
    , limits_(limits) {}

Counter::Day* Counter::dayFor(std::int64_t number) {
    const bool newer = days_.empty() || number > days_.back().number;
    if (newer) {
        Day day;
        day.number = number;
        randombytes_buf(day.key.data(), day.key.size());
        days_.push_back(std::move(day));
        // Forgetting a day's listeners forgets its key with them.
        std::erase_if(days_, [number](const Day& d) { return d.number < number - 1; });
    }
    auto found = std::ranges::find(days_, number, &Day::number);
    return found == days_.end() ? nullptr : &*found;
}

std::uint64_t Counter::listenerOf(const DownloadRecord& record, const Day& day) const {
    const IpAddress network = ListenerNetwork(record.client);
    unsigned char input[16 + 8];
    std::memcpy(input, network.bytes.data(), 16);
    std::memcpy(input + 16, &record.agent_hash, 8);
    std::uint64_t listener = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&listener), input, sizeof input, day.key.data());
    return listener;
}

const AgentClass& Counter::classify(const DownloadRecord& record) {
    if (auto found = agent_cache_.find(record.agent_hash); found != agent_cache_.end()) {
        return found->second;
    }
    if (agent_cache_.size() >= kMaxCachedAgents) {
        agent_cache_.clear();
    }
    return agent_cache_.emplace(record.agent_hash, agents_.Classify(record.agent.view()))
        .first->second;
}

void Counter::Add(const DownloadRecord& record, const EpisodeFacts& facts) {
    if (record.method != Method::kGet || (record.status != 200 && record.status != 206) ||
        (!record.range.cut && IsProbeRange(record.range.view()))) {
        return;
    }
    const std::int64_t day_number = UtcDay(record.time_ms);
    const AgentClass agent = classify(record);
    if (agent.is_bot()) {
        Tally::EpisodeDay& counts = tally_.episodes[{day_number, facts.episode_id}];
        counts.podcast_id = facts.podcast_id;
        ++counts.bot_hits;
        return;
    }
    Day* day = dayFor(day_number);
    if (day == nullptr) {
        ++tally_.late_records;
        return;
    }
    const std::uint64_t listener = listenerOf(record, *day);
    const PairKey key{listener, facts.episode_id};
    auto found = day->pairs.find(key);
    if (found == day->pairs.end()) {
        if (day->pairs.size() >= limits_.max_pairs_per_day) {
            ++tally_.untracked;
            return;
        }
        found = day->pairs.emplace(key, Progress{}).first;
    }
    Progress& progress = found->second;
    if (progress.counted) {
        return; // the same listener again that day: the same download
    }
    for (std::size_t i = 0; i < record.sent_count; ++i) {
        const ByteSpan& sent = record.sent[i];
        // Bytes past the stored file's end (it was replaced) are not its audio.
        if (sent.offset >= facts.size) {
            continue;
        }
        const ByteSpan inside{sent.offset, std::min(sent.length, facts.size - sent.offset)};
        if (!addSpan(progress.covered, inside, limits_.max_spans_per_pair)) {
            ++tally_.untracked;
        }
    }
    if (coveredBytes(progress.covered) >= DownloadThreshold(facts) && facts.size > 0) {
        progress.counted = true;
        progress.covered = {};
        countDownload(record, facts, agent, *day, listener);
    }
}

void Counter::countDownload(const DownloadRecord& record,
                            const EpisodeFacts& facts,
                            const AgentClass& agent,
                            Day& day,
                            std::uint64_t listener) {
    Tally::EpisodeDay& counts = tally_.episodes[{day.number, facts.episode_id}];
    counts.podcast_id = facts.podcast_id;
    if (record.time_ms < facts.published_ms) {
        ++counts.early_downloads;
        return;
    }
    ++counts.downloads;
    if (day.podcast_listeners.insert(PairKey{listener, facts.podcast_id}).second) {
        ++tally_.podcasts[{day.number, facts.podcast_id}].listeners;
    }
    ++tally_.apps[{day.number, facts.podcast_id, std::string(agent.name)}];
}

Tally Counter::TakeTally() {
    return std::exchange(tally_, Tally{});
}

} // namespace handler::stats
