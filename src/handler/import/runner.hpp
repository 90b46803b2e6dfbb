// The background runner of imports: jobs wait their turn in the database, at
// most a few run at once, each fetching a few files at a time, and a start
// of the server takes up every job a stop left unfinished, resuming partly
// fetched files where their origin allows ranges.
#pragma once

#include "fetch/client.hpp"
#include "handler/media_store.hpp"
#include "handler/upload_limits.hpp"
#include "store/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace handler::import {

struct ImportSettings {
    fetch::Settings fetch;
    std::uint64_t max_feed_bytes = 50'000'000;
    int max_jobs = 2;      // imports running at once, server-wide
    int files_per_job = 2; // files one import fetches at once
    int retries = 3;       // after the first attempt
    // The wait before the first retry; each one after waits twice as long.
    std::chrono::milliseconds backoff{2000};
    // The accounts' storage quota (ECHOMILL_QUOTA_MB); null or without a
    // limit, every size fits, as for uploads.
    const UploadQuota* quota = nullptr;
};

// What the runner knows of a job now running, beyond the stored rows.
struct LiveProgress {
    std::int64_t received_this_run = 0; // bytes fetched since this run began
    std::chrono::steady_clock::duration elapsed{};
    std::map<std::int64_t, std::int64_t> in_flight; // item id -> bytes held so far
};

// The one place imported files meet the account's storage quota. Every file
// an import would store is asked about here, with its size when known,
// before it is fetched and once its size is known; a refusal fails the item
// with the reason given.
[[nodiscard]] std::optional<std::string>
QuotaRefusal(const UploadQuota* quota, std::int64_t user_id, std::uint64_t bytes);

class ImportRunner {
public:
    ImportRunner(store::Store& store, std::filesystem::path upload_root, ImportSettings settings);
    ImportRunner(const ImportRunner&) = delete;
    ImportRunner& operator=(const ImportRunner&) = delete;
    ~ImportRunner();

    // Starts the job slots when there are unfinished jobs to take up (else
    // the first Wake does).
    void Start();
    // Ends every transfer and waits for the slots; unfinished work stays
    // stored for the next start.
    void Stop();
    // A job was queued or has work again.
    void Wake();
    // Ends the job's transfers (its rows are cancelled by the caller).
    void Cancel(std::int64_t job_id);
    [[nodiscard]] std::optional<LiveProgress> Live(std::int64_t job_id) const;

    [[nodiscard]] const ImportSettings& settings() const { return settings_; }

private:
    struct Running;

    void startSlots();
    void slotLoop();
    [[nodiscard]] std::optional<store::ImportJob> claim();
    void release(std::int64_t job_id);
    void runJob(const store::ImportJob& job, Running& running);

    store::Store& store_;
    const MediaStore media_;
    const std::filesystem::path partial_dir_;
    const ImportSettings settings_;
    const fetch::Client client_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t wakes_ = 0;
    std::map<std::int64_t, std::shared_ptr<Running>> running_;
    // Jobs that ended a run unfinished, and when they may run again.
    std::map<std::int64_t, std::chrono::steady_clock::time_point> resting_;
    static constexpr std::chrono::seconds kRest{30};
    std::mutex slots_mutex_; // guards the two below
    std::vector<std::thread> slots_;
    bool stopped_ = false;
};

} // namespace handler::import
