/*
 * Decides which served requests amount to a download, and sums them by day, episode, podcast and
 * application. Counter::Add drops requests that can't count, tallies bots apart, and gathers the
 * byte ranges each listener got of an episode that day until they reach DownloadThreshold. The
 * pair of listener and episode then moves from the day's unfinished map to its set of counted
 * fingerprints, which stops repeats. Two budgets bound these structures, and the older day is
 * given up first when either runs short. TakeTally hands out the sums and leaves the listeners'
 * state in place.
 */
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
// The first table of a day's counted fingerprints.
constexpr std::size_t kFirstSlots = 64;

// crypto_shorthash takes bare pointers and relies on these lengths; its result is written straight
// into a std::uint64_t.
static_assert(crypto_shorthash_KEYBYTES == 16);
static_assert(crypto_shorthash_BYTES == 8);

// Adds [span] to the sorted, disjoint `covered`, joining what overlaps or
// touches; false (and `covered` unchanged) when that would keep more than
// `max_spans` separate pieces.
bool addSpan(std::vector<ByteSpan>& covered, ByteSpan span, std::size_t max_spans) {
    // The new span as a half-open range, widened by each piece it meets. With {0, 100} and {200,
    // 50} covered, adding {100, 100} absorbs both and leaves {0, 250}.
    std::uint64_t start = span.offset;
    std::uint64_t end = span.offset + span.length;
    std::vector<ByteSpan> merged;
    merged.reserve(covered.size() + 1);
    bool placed = false;
    for (const ByteSpan& piece : covered) {
        const std::uint64_t piece_end = piece.offset + piece.length;
        // Strict comparisons here and below let a piece that merely touches the span fall through
        // to the joining branch.
        if (piece_end < start) {
            merged.push_back(piece);
        } else if (end < piece.offset) {
            // The first piece wholly beyond the span fixes its place. Later pieces lie further on
            // still, so the span can't grow any more.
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
    // Checked after joining, so a span that closes a gap is accepted even when the list is already
    // full.
    if (merged.size() > max_spans) {
        return false;
    }
    covered = std::move(merged);
    return true;
}

// The heap a pair's byte ranges take, allocator header included.
std::size_t spanBytes(std::size_t capacity) {
    // A vector without capacity has allocated nothing, so it has no header to count either.
    return capacity == 0 ? 0 : capacity * sizeof(ByteSpan) + 2 * sizeof(void*);
}

// The plain sum is exact only because addSpan keeps the pieces disjoint.
std::uint64_t coveredBytes(const std::vector<ByteSpan>& covered) {
    std::uint64_t total = 0;
    for (const ByteSpan& piece : covered) {
        total += piece.length;
    }
    return total;
}

} // namespace

// What one unfinished pair costs besides its byte ranges: its hash-table node
// and bucket, its node in the eviction order, and the allocator's header on
// each node (two words), as libstdc++ lays them out on a 64-bit system.
const std::size_t Counter::kUnfinishedPairBytes =
    sizeof(void*) + sizeof(std::pair<const std::uint64_t, Progress>) + sizeof(void*) +
    4 * sizeof(void*) + sizeof(EvictionKey) + 2 * 2 * sizeof(void*);

// The bytes a listener must get: the tag plus a minute of audio at the file's average rate, or the
// whole file when it lasts a minute or less or its duration is 0. For 1,000,500 bytes, a tag of
// 500 and 180,000 ms, `whole` is 5 and `rest` 100,000; the minute is 300,000 + 33,334, and the
// threshold 333,834.
std::uint64_t DownloadThreshold(const EpisodeFacts& facts) {
    if (facts.duration_ms <= kCountedMillis) {
        return facts.size;
    }
    // A tag length claimed beyond the file's end would make the unsigned subtraction below wrap.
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

// Length of the whole tag, header included, or 0 when `head` is too short or holds no tag header.
// The four size bytes carry 7 bits each: 00 00 02 01 is 2 × 128 + 1 = 257, so the tag takes 267
// bytes, or 277 with a footer.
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
    // The flag is heeded from major version 4 on. The stored size leaves out both header and
    // footer, so each is added.
    const bool footer = head[3] >= 4 && (head[5] & kFooterFlag) != 0;
    return kHeaderBytes + size + (footer ? kFooterBytes : 0);
}

std::int64_t UtcDay(std::int64_t time_ms) {
    std::int64_t day = time_ms / kMillisPerDay;
    // Division rounds toward zero, so times before 1970 need a step down: -1 ms gives 0 at first
    // and belongs to day -1.
    if (time_ms % kMillisPerDay < 0) {
        --day;
    }
    return day;
}

// Looks at the three maps alone: a tally with nothing but late_records or another of the plain
// counters set is still empty.
bool Tally::empty() const {
    return episodes.empty() && podcasts.empty() && apps.empty();
}

void MergeTally(Tally& into, Tally&& from) {
    for (auto& [key, counts] : from.episodes) {
        Tally::EpisodeDay& sum = into.episodes[key];
        // An identifier, not a sum: the value in `from` replaces the one already there.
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
    into.evicted += from.evicted;
    into.unremembered += from.unremembered;
}

std::string DayText(std::int64_t day) {
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{day}}};
    return fmt::format("{:04}-{:02}-{:02}",
                       static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

// The reverse of DayText, with days counted from 1970-01-01 as 0.
std::optional<std::int64_t> DayNumber(std::string_view text) {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    const auto number = [&text](std::size_t at, std::size_t length, auto& out) {
        const char* first = text.data() + at;
        const auto [end, ec] = std::from_chars(first, first + length, out);
        // from_chars stops quietly at the first character it can't use, so the field must have
        // been consumed to its end.
        return ec == std::errc{} && end == first + length;
    };
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !number(0, 4, year) ||
        !number(5, 2, month) || !number(8, 2, day)) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{
        std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
    // The fields may parse and still name no day, as 2023-02-29 does.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date).time_since_epoch().count();
}

bool FingerprintSet::Contains(std::uint64_t fingerprint) const {
    if (slots_.empty()) {
        return false;
    }
    // 0 marks a free slot, so a fingerprint of 0 is kept as 1; Add makes the same change.
    fingerprint = std::max<std::uint64_t>(fingerprint, 1);
    // Linear probing. The mask works because the table's size is a power of two, and the loop ends
    // because Add leaves some slots free.
    for (std::size_t i = slotOf(fingerprint);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i] == fingerprint) {
            return true;
        }
        if (slots_[i] == 0) {
            return false;
        }
    }
}

// Inserts unless present. `room` is the number of bytes this set may take, and during growth it
// must hold the old and the new table together.
FingerprintSet::Added FingerprintSet::Add(std::uint64_t fingerprint, std::size_t room) {
    fingerprint = std::max<std::uint64_t>(fingerprint, 1);
    if (Contains(fingerprint)) {
        return Added::kPresent;
    }
    const std::size_t capacity = slots_.size();
    // Growth is wanted beyond three quarters full. With 64 slots the 49th fingerprint asks for
    // 128, which needs (64 + 128) × 8 = 1,536 bytes. Without that room the table goes on filling
    // up to 56, and the 57th gets kFull. A set with no table yet either grows or is full at once,
    // so the probing below has slots.
    if ((size_ + 1) * 4 > capacity * 3) {
        const std::size_t grown = std::max(capacity * 2, kFirstSlots);
        if ((capacity + grown) * sizeof(std::uint64_t) <= room) {
            grow();
        } else if ((size_ + 1) * 8 > capacity * 7) {
            return Added::kFull;
        }
    }
    std::size_t i = slotOf(fingerprint);
    while (slots_[i] != 0) {
        i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i] = fingerprint;
    ++size_;
    return Added::kNew;
}

// The fingerprints are keyed hashes already: their low bits are as good as any.
std::size_t FingerprintSet::slotOf(std::uint64_t fingerprint) const {
    return static_cast<std::size_t>(fingerprint) & (slots_.size() - 1);
}

// Every fingerprint is placed anew, since slotOf depends on the table's size.
void FingerprintSet::grow() {
    std::vector<std::uint64_t> old = std::exchange(
        slots_, std::vector<std::uint64_t>(std::max(slots_.size() * 2, kFirstSlots), 0));
    for (const std::uint64_t fingerprint : old) {
        if (fingerprint != 0) {
            std::size_t i = slotOf(fingerprint);
            while (slots_[i] != 0) {
                i = (i + 1) & (slots_.size() - 1);
            }
            slots_[i] = fingerprint;
        }
    }
}

Counter::Counter(const AgentClassifier& agents, CounterLimits limits)
    : agents_(agents)
    , limits_(limits) {}

// The state of day `number`, opened when it is later than any held; nullptr for an earlier day
// that isn't held. With days 10 and 11 held, a record of day 12 opens 12, drops 10 and keeps 11.
// New days go to the back, so the newest is always last.
Counter::Day* Counter::dayFor(std::int64_t number) {
    const bool newer = days_.empty() || number > days_.back().number;
    if (newer) {
        Day day;
        day.number = number;
        // A fresh random key for each day keeps a listener's fingerprints of two days from being
        // matched with each other.
        randombytes_buf(day.key.data(), day.key.size());
        days_.push_back(std::move(day));
        // Forgetting a day's listeners forgets its key with them.
        std::erase_if(days_, [number](const Day& d) { return d.number < number - 1; });
    }
    auto found = std::ranges::find(days_, number, &Day::number);
    return found == days_.end() ? nullptr : &*found;
}

// The day's keyed hash of the listener (network and User-Agent) with an
// episode ('e') or a podcast ('p').
std::uint64_t Counter::fingerprintOf(const DownloadRecord& record,
                                     const Day& day,
                                     char kind,
                                     std::int64_t id) const {
    const IpAddress network = ListenerNetwork(record.client);
    // Network at 0, User-Agent hash at 16, kind at 24 and id at 25. The kind byte keeps an episode
    // and a podcast with the same id apart in the one set they share.
    unsigned char input[16 + 8 + 1 + 8];
    std::memcpy(input, network.bytes.data(), 16);
    std::memcpy(input + 16, &record.agent_hash, 8);
    input[24] = static_cast<unsigned char>(kind);
    std::memcpy(input + 25, &id, 8);
    std::uint64_t fingerprint = 0;
    crypto_shorthash(
        reinterpret_cast<unsigned char*>(&fingerprint), input, sizeof input, day.key.data());
    return fingerprint;
}

// Remembered by the hash of the User-Agent. A later call may clear the cache and the returned
// reference with it, so Add takes a copy.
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
    // Only a GET answered with 200 or 206 can count, and probe ranges are left out. A range text
    // that was cut short is not judged as a probe.
    if (record.method != Method::kGet || (record.status != 200 && record.status != 206) ||
        (!record.range.cut && IsProbeRange(record.range.view()))) {
        return;
    }
    const std::int64_t day_number = UtcDay(record.time_ms);
    const AgentClass agent = classify(record);
    // Bots are settled before dayFor, so they neither open a day nor end up among the late
    // records.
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
    const std::uint64_t pair = fingerprintOf(record, *day, 'e', facts.episode_id);
    if (day->counted.Contains(pair)) {
        return; // the same listener again that day: the same download
    }
    auto [found, fresh] = day->unfinished.try_emplace(pair);
    Progress& progress = found->second;
    if (fresh) {
        day->unfinished_bytes += kUnfinishedPairBytes;
    } else {
        // The key is made of bytes and touched, which addSpans may change; afterwards the old
        // entry could no longer be found.
        day->eviction_order.erase({progress.bytes, progress.touched, pair});
    }
    addSpans(record, facts, *day, progress);
    // An empty file has a threshold of 0, which any request would meet; the size test keeps it
    // from counting.
    if (progress.bytes >= DownloadThreshold(facts) && facts.size > 0) {
        // Leaves `progress` dangling, so nothing below may use it.
        dropProgress(*day, found);
        countDownload(record, facts, agent, *day, pair);
        return;
    }
    // Entered before room is made, so this pair can itself be the one evicted.
    day->eviction_order.emplace(progress.bytes, progress.touched, pair);
    makeRoomForUnfinished(*day);
}

void Counter::addSpans(const DownloadRecord& record,
                       const EpisodeFacts& facts,
                       Day& day,
                       Progress& progress) {
    const std::uint64_t bytes_before = progress.bytes;
    // Memory is charged by capacity, not size, and addSpan may replace the vector, so the old
    // capacity is noted first.
    const std::size_t spans_before = progress.covered.capacity();
    for (std::size_t i = 0; i < record.sent_count; ++i) {
        const ByteSpan& sent = record.sent[i];
        // Bytes past the stored file's end (it was replaced) are not its audio.
        if (sent.offset >= facts.size) {
            continue;
        }
        // Cut at the file's end: of {900, 300} in a file of 1,000 bytes, {900, 100} is kept.
        const ByteSpan inside{sent.offset, std::min(sent.length, facts.size - sent.offset)};
        if (!addSpan(progress.covered, inside, limits_.max_spans_per_pair)) {
            // The span is lost but the pair keeps what it had, and later spans may still complete
            // it.
            ++tally_.untracked;
        }
    }
    progress.bytes = coveredBytes(progress.covered);
    // Fetching the same bytes again doesn't renew a pair; among pairs with equal bytes, the one
    // that went longest without progress is evicted first.
    if (progress.bytes != bytes_before) {
        progress.touched = ++requests_;
    }
    day.unfinished_bytes += spanBytes(progress.covered.capacity());
    day.unfinished_bytes -= spanBytes(spans_before);
}

// Its place in the eviction order is the caller's to have taken out.
void Counter::dropProgress(Day& day, Unfinished::iterator found) {
    day.unfinished_bytes -= kUnfinishedPairBytes + spanBytes(found->second.covered.capacity());
    day.unfinished.erase(found);
}

// Yesterday's pairs go first, all of them: only a late record can still need
// them. Then today's, fewest bytes first.
void Counter::makeRoomForUnfinished(Day& day) {
    // Summed afresh on each turn, as both ways of making room change it.
    const auto used = [this] {
        std::size_t total = 0;
        for (const Day& d : days_) {
            total += d.unfinished_bytes;
        }
        return total;
    };
    // When `day` is itself the older one, forgetYesterday refuses and its own pairs go, while the
    // newer day's stay. The loop also ends once `day` has no pairs left.
    while (used() > limits_.unfinished_bytes && !day.eviction_order.empty()) {
        if (forgetYesterday(day)) {
            continue;
        }
        const auto first = day.eviction_order.begin();
        // The entry's third part is the key in `unfinished`; both must hold the same pairs for the
        // lookup to succeed.
        const std::uint64_t pair = std::get<2>(*first);
        day.eviction_order.erase(first);
        dropProgress(day, day.unfinished.find(pair));
        ++tally_.evicted;
    }
}

// Drops the older day whole, counted set and key included, unless it is the one the caller is
// working on. Records for it that arrive later find no day and count as late.
bool Counter::forgetYesterday(const Day& today) {
    if (days_.size() < 2 || &days_.front() == &today) {
        return false;
    }
    tally_.evicted += days_.front().unfinished.size();
    days_.pop_front();
    return true;
}

// Into the day's set, unless neither the budget nor forgetting yesterday
// leaves room for it (false).
bool Counter::remember(Day& day, std::uint64_t fingerprint) {
    // Runs twice at most: once the older day is gone, forgetYesterday has nothing left to give.
    for (;;) {
        std::size_t others = 0;
        for (const Day& d : days_) {
            others += &d == &day ? 0 : d.counted.Bytes();
        }
        // What the other day's set leaves of the budget; min stops the subtraction from wrapping
        // when that set alone exceeds it.
        const std::size_t room = limits_.counted_bytes - std::min(others, limits_.counted_bytes);
        if (day.counted.Add(fingerprint, room) != FingerprintSet::Added::kFull) {
            return true;
        }
        if (!forgetYesterday(day)) {
            return false;
        }
    }
}

void Counter::countDownload(const DownloadRecord& record,
                            const EpisodeFacts& facts,
                            const AgentClass& agent,
                            Day& day,
                            std::uint64_t pair) {
    // The download is counted even so, but the same listener can then be counted again that day.
    if (!remember(day, pair)) {
        ++tally_.unremembered;
    }
    Tally::EpisodeDay& counts = tally_.episodes[{day.number, facts.episode_id}];
    counts.podcast_id = facts.podcast_id;
    // An early download adds no listener and no application. Its pair is remembered all the same,
    // so a repeat after publication on that day isn't counted.
    if (record.time_ms < facts.published_ms) {
        ++counts.early_downloads;
        return;
    }
    ++counts.downloads;
    const std::uint64_t listener = fingerprintOf(record, day, 'p', facts.podcast_id);
    // Unremembered, a listener is counted anew: fewer listeners would hide
    // the real ones, and the downloads themselves are counted all the same.
    if (!day.counted.Contains(listener)) {
        (void)remember(day, listener);
        ++tally_.podcasts[{day.number, facts.podcast_id}].listeners;
    }
    ++tally_.apps[{day.number, facts.podcast_id, std::string(agent.name)}];
}

// Fingerprints and unfinished pairs stay, so successive tallies don't overlap and can be summed
// with MergeTally.
Tally Counter::TakeTally() {
    return std::exchange(tally_, Tally{});
}

} // namespace handler::stats
