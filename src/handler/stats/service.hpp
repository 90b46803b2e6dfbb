// Download statistics while the server runs: serving threads hand a fixed
// record of each answered media request to a bounded ring and go on; one
// background thread counts them and adds the counts to the store in one
// transaction every few seconds, when a page asks for fresh numbers, and at stop.
#pragma once

#include "handler/stats/agents.hpp"
#include "handler/stats/catalog.hpp"
#include "handler/stats/counter.hpp"
#include "handler/stats/queue.hpp"
#include "handler/stats/record.hpp"
#include "http/answer.hpp"
#include "store/store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace handler::stats {

struct StatsConfig {
    // Records waiting to be counted; beyond it answers go uncounted (and are
    // counted as dropped) rather than slowing anything down.
    std::size_t queue_capacity = 8192;
    // How often the background thread empties the ring.
    std::chrono::milliseconds drain_interval{20};
    // How often counts are written to the store.
    std::chrono::milliseconds write_interval{3000};
    // Longest a page waits for fresh counts before showing what is stored.
    std::chrono::milliseconds sync_timeout{2000};
    // Files whose episode is kept at hand (a few hundred bytes each); one
    // beyond it is looked up again when next counted.
    std::size_t catalog_capacity = 16384;
    TrustedProxies trusted;
    CounterLimits limits;
    // Reads counted files where they are kept when that isn't the upload root.
    HeadReader read_head;
};

class DownloadStats {
public:
    [[nodiscard]] static std::expected<std::unique_ptr<DownloadStats>, std::string>
    Start(store::Store& store, std::filesystem::path upload_root, StatsConfig config = {});

    DownloadStats(const DownloadStats&) = delete;
    DownloadStats& operator=(const DownloadStats&) = delete;
    ~DownloadStats();

    // Any serving thread, once an answer is complete: copies the facts into
    // a fixed record and hands it over; never waits, never allocates.
    void Record(const AnsweredRequest& answer) noexcept;

    // The server's hook: answers under "/uploads/audio/" become records.
    void Observe(const http::CompletedAnswer& answer) noexcept;

    // Counts and writes everything handed over so far, waiting at most the
    // configured time; afterwards the store holds the counts as far as known.
    void Sync();

    // Counts and writes what is left, then ends the background thread.
    void Stop();

    [[nodiscard]] std::uint64_t Dropped() const { return queue_.Dropped(); }

    [[nodiscard]] const TrustedProxies& Trusted() const { return config_.trusted; }

    // What the catalogue has cost so far.
    [[nodiscard]] Catalog::Work CatalogWork() const;

private:
    DownloadStats(store::Store& store,
                  std::filesystem::path upload_root,
                  StatsConfig config,
                  AgentClassifier agents);

    void run();
    void drain();
    void write();
    void reportForgotten(const Tally& taken, bool at_stop);

    store::Store& store_;
    const std::filesystem::path upload_root_;
    const StatsConfig config_;
    const AgentClassifier agents_;
    BoundedQueue<DownloadRecord> queue_;

    // Everything below belongs to the background thread, but for the
    // hand-shake fields under `mutex_`.
    Counter counter_;
    Tally pending_; // counted, not yet written (a failed write keeps it)
    Catalog catalog_;
    std::uint64_t reported_drops_ = 0;
    bool write_failing_ = false;
    // What the counter forgot under its memory budget, not yet logged.
    std::uint64_t unlogged_evictions_ = 0;
    std::uint64_t unlogged_unremembered_ = 0;
    std::chrono::steady_clock::time_point next_forgotten_log_{};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable synced_;
    std::uint64_t sync_requested_ = 0;
    std::uint64_t sync_done_ = 0;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread thread_;
};

} // namespace handler::stats
