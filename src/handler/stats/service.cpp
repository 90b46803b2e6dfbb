/*
 * Serving threads turn finished answers into records and push them onto a bounded queue; one
 * background thread pops them, looks up the episode behind each, counts it and writes the tallies
 * to the store. The counter and the pending counts need no lock because only that thread touches
 * them. The mutex covers the stop flags and the sync tickets. Sync takes a ticket and waits until
 * the thread reports it done, while Stop raises a flag and joins after a last drain and write.
 */
#include "handler/stats/service.hpp"

#include "handler/log.hpp"
#include "http/request.hpp"

#include <algorithm>
#include <array>

#include <sodium.h>

namespace handler::stats {

namespace {

// A flood can go on for hours: what it pushed out is told once a minute.
constexpr std::chrono::minutes kForgottenLogInterval{1};

store::StatisticsBatch batchOf(const Tally& tally) {
    store::StatisticsBatch batch;
    // Tally keys start with the day, followed by the episode or podcast. The day becomes text
    // here, and an episode's owner comes from its counts, since its key doesn't hold the podcast.
    for (const auto& [key, counts] : tally.episodes) {
        batch.Episodes.push_back({.EpisodeID = key.second,
                                  .UserID = counts.podcast_id,
                                  .Day = DayText(key.first),
                                  .Downloads = counts.downloads,
                                  .EarlyDownloads = counts.early_downloads,
                                  .BotHits = counts.bot_hits});
    }
    for (const auto& [key, counts] : tally.podcasts) {
        batch.Podcasts.push_back(
            {.UserID = key.second, .Day = DayText(key.first), .Listeners = counts.listeners});
    }
    for (const auto& [key, downloads] : tally.apps) {
        const auto& [day, podcast, app] = key;
        batch.Apps.push_back(
            {.UserID = podcast, .Day = DayText(day), .App = app, .Downloads = downloads});
    }
    return batch;
}

} // namespace

std::expected<std::unique_ptr<DownloadStats>, std::string>
DownloadStats::Start(store::Store& store, std::filesystem::path upload_root, StatsConfig config) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        return std::unexpected(std::string("statistics: libsodium failed to start"));
    }
    auto agents = AgentClassifier::BuiltIn();
    if (!agents) {
        return std::unexpected("statistics: " + agents.error());
    }
    std::unique_ptr<DownloadStats> stats(
        new DownloadStats(store, std::move(upload_root), std::move(config), *std::move(agents)));
    // The thread starts once the object is complete, because run() uses its members at once. The
    // raw pointer stays good: the destructor joins the thread before any member is destroyed.
    stats->thread_ = std::thread([raw = stats.get()] { raw->run(); });
    return stats;
}

// Members are initialised in the order the class declares them, so config_ and agents_ must stay
// declared ahead of the queue, counter and catalogue built from them. The initialisers read
// config_, as the parameter has been moved from by then.
DownloadStats::DownloadStats(store::Store& store,
                             std::filesystem::path upload_root,
                             StatsConfig config,
                             AgentClassifier agents)
    : store_(store)
    , upload_root_(std::move(upload_root))
    , config_(std::move(config))
    , agents_(std::move(agents))
    , queue_(config_.queue_capacity)
    , counter_(agents_, config_.limits)
    , catalog_(store_, upload_root_, config_.catalog_capacity, config_.read_head) {}

DownloadStats::~DownloadStats() {
    Stop();
}

void DownloadStats::Record(const AnsweredRequest& answer) noexcept {
    (void)queue_.TryPush(MakeRecord(answer, config_.trusted));
}

void DownloadStats::Observe(const http::CompletedAnswer& answer) noexcept {
    constexpr std::string_view kUploads = "/uploads/";
    constexpr std::string_view kAudio = "/uploads/audio/";
    const http::Request& r = answer.request;
    // What can never count costs the serving thread no more than this.
    // A redirect to the file kept elsewhere counts as the answer it stands for.
    const int status = answer.status == 302 && !answer.file_bytes.empty() ? 200 : answer.status;
    if (!r.path.starts_with(kAudio) || !MayCount(r.method, status, r.header("Range"))) {
        return;
    }
    // The record request only points into this array, so it must outlive the call to Record below.
    // Spans past kMaxSpans are left out.
    std::array<ByteSpan, DownloadRecord::kMaxSpans> sent{};
    const std::size_t count = std::min(answer.file_bytes.size(), sent.size());
    for (std::size_t i = 0; i < count; ++i) {
        sent[i] = ByteSpan{answer.file_bytes[i].offset, answer.file_bytes[i].length};
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The upload path loses the "/uploads/" prefix but keeps the folder: "/uploads/audio/a.mp3"
    // becomes "audio/a.mp3".
    Record(AnsweredRequest{
        .time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
        .upload_path = std::string_view(r.path).substr(kUploads.size()),
        .method = r.method,
        .status = status,
        .range = r.header("Range"),
        // Read only when someone is trusted to have written it.
        .forwarded_for = config_.trusted.empty() ? std::string_view{} : LastForwardedFor(r),
        .user_agent = r.header("User-Agent"),
        .peer = FromSockaddr(answer.peer_sockaddr),
        .sent = std::span(sent.data(), count),
    });
}

void DownloadStats::Sync() {
    std::unique_lock lock(mutex_);
    if (stopped_) {
        return;
    }
    // Tickets only grow, so several waiting pages can be answered by one write: finishing ticket 5
    // also releases those holding 3 and 4.
    const std::uint64_t ticket = ++sync_requested_;
    wake_.notify_one();
    // A timeout is not reported to the caller, who goes on with what the store holds.
    synced_.wait_for(lock, config_.sync_timeout, [&] { return sync_done_ >= ticket || stopped_; });
}

void DownloadStats::Stop() {
    {
        const std::lock_guard lock(mutex_);
        // Later calls return here, so an explicit Stop followed by the destructor joins just once.
        if (stopping_) {
            return;
        }
        stopping_ = true;
    }
    // The lock is already released here; run() needs it to leave its wait and finish.
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void DownloadStats::run() {
    auto next_write = std::chrono::steady_clock::now() + config_.write_interval;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, config_.drain_interval, [&] {
            return stopping_ || sync_requested_ > sync_done_;
        });
        // Taken before draining, so records queued before the request are in this round. A Sync
        // arriving during the drain gets a higher ticket, which ends the next wait at once.
        const std::uint64_t target = sync_requested_;
        lock.unlock();
        drain();
        const auto now = std::chrono::steady_clock::now();
        // A waiting page forces a write ahead of the interval. Reading sync_done_ without the lock
        // works because only this thread changes it.
        if (target > sync_done_ || now >= next_write) {
            write();
            next_write = now + config_.write_interval;
        }
        lock.lock();
        // Marked done even if the store refused the write, so pages aren't held up by a failing
        // store; the counts stay in pending_.
        sync_done_ = target;
        synced_.notify_all();
    }
    lock.unlock();
    // Records pushed since the last round are still counted, and the write comes after so that it
    // includes them.
    drain();
    write();
    reportForgotten(Tally{}, true);
    lock.lock();
    stopped_ = true;
    synced_.notify_all();
}

void DownloadStats::drain() {
    DownloadRecord record;
    bool refreshed = false;
    // An idle round pops nothing and so never refreshes the catalogue. Records without known facts
    // are dropped uncounted.
    while (queue_.TryPop(record)) {
        // Once a round: an edit committed while it runs is seen by the next.
        if (!refreshed) {
            catalog_.Refresh();
            refreshed = true;
        }
        if (const EpisodeFacts* facts = catalog_.FactsFor(record)) {
            counter_.Add(record, *facts);
        }
    }
}

void DownloadStats::write() {
    Tally taken = counter_.TakeTally();
    reportForgotten(taken, false);
    // Merged first, so counts left by a failed write and the new ones go out in the same batch.
    MergeTally(pending_, std::move(taken));
    // The queue's drop count is a running total, so only the growth is logged: 12 now against 5
    // reported gives 7.
    if (const std::uint64_t dropped = queue_.Dropped(); dropped > reported_drops_) {
        LogLine("statistics: " + std::to_string(dropped - reported_drops_) +
                " answers went uncounted, the queue was full");
        reported_drops_ = dropped;
    }
    if (pending_.empty()) {
        return;
    }
    auto written = store_.AddStatistics(batchOf(pending_));
    if (!written) {
        // Kept for the next write; said once per run of failures.
        if (!write_failing_) {
            LogLine("statistics: writing counts failed, will retry: " + written.error().message);
        }
        write_failing_ = true;
        return;
    }
    write_failing_ = false;
    // Cleared only after a successful write; clearing earlier would lose the counts on failure.
    pending_ = Tally{};
}

// The first time at once, then at most once a minute, and at stop.
void DownloadStats::reportForgotten(const Tally& taken, bool at_stop) {
    // Added up before the early return, so what goes unlogged now is included in the next message.
    unlogged_evictions_ += taken.evicted;
    unlogged_unremembered_ += taken.unremembered;
    const auto now = std::chrono::steady_clock::now();
    if (unlogged_evictions_ + unlogged_unremembered_ == 0 ||
        (now < next_forgotten_log_ && !at_stop)) {
        return;
    }
    if (unlogged_evictions_ > 0) {
        LogLine("statistics: " + std::to_string(unlogged_evictions_) +
                " unfinished listener-episode pairs evicted in the last minute");
    }
    if (unlogged_unremembered_ > 0) {
        LogLine("statistics: " + std::to_string(unlogged_unremembered_) +
                " downloads in the last minute counted but not remembered, the memory for "
                "counted listeners is full: the same listeners may count again today");
    }
    unlogged_evictions_ = 0;
    unlogged_unremembered_ = 0;
    next_forgotten_log_ = now + kForgottenLogInterval;
}

Catalog::Work DownloadStats::CatalogWork() const {
    return catalog_.work();
}

} // namespace handler::stats
