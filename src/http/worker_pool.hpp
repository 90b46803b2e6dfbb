// The threads that run requests whose head is complete: as many as the work
// needs up to a cap, each leaving after it has been idle for a while. Jobs
// beyond the cap wait in order.
#pragma once

#include "http/fd.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class WorkerPool {
public:
    using Job = std::function<void()>;

    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Lets every queued job run, then joins the threads.
    ~WorkerPool();

    void post(Job job);

    // Readable while a job waits with no thread free to take it (every
    // thread is busy and the cap is reached), and for good once a stop has
    // begun. A job that keeps its thread only in case more work comes for it
    // watches this and lets the thread go when it becomes readable.
    [[nodiscard]] int pressure_fd() const { return pressure_.get(); }

    // A stop has begun: nothing should keep a thread on the chance of more work.
    void release_waiting();

    // Waits up to `wait` for the queue to empty and every thread to leave;
    // false when some job was still running (its thread is left running).
    [[nodiscard]] bool stop_and_join(std::chrono::milliseconds wait);

private:
    using Threads = std::list<std::thread>;

    void work(Threads::iterator self);
    [[nodiscard]] bool spawnLocked();
    [[nodiscard]] std::vector<std::thread> takeExitedLocked();
    void setPressureLocked(bool on);
    // From now on the pressure stays on.
    void releaseWaitingLocked();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_exit_;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable all_left_;
    std::deque<Job> jobs_;
    Threads threads_;
    // Threads that have left their loop; joined by whoever comes next.
    Threads exited_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    // An eventfd: its count is non-zero exactly while pressured_ is set.
    Fd pressure_;
    bool pressured_ = false;
    bool released_ = false;
};

} // namespace http
