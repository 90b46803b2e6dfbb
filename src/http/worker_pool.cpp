/*
 * Runs posted jobs on threads started on demand. post() queues a job and starts a thread when the
 * idle ones are too few; each thread loops in work() and, on leaving, moves its own handle to
 * exited_, since it can't join itself. A later post() or stop_and_join() joins it. Methods ending
 * in Locked expect mutex_ held.
 */
#include "http/worker_pool.hpp"

#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace http {

// A cap of 0 becomes 1, or no thread could ever start and jobs would wait forever.
WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_exit)
    : max_threads_(max_threads == 0 ? 1 : max_threads)
    , idle_exit_(idle_exit)
    , pressure_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WorkerPool::~WorkerPool() {
    (void)stop_and_join(std::chrono::milliseconds::max());
}

void WorkerPool::post(Job job) {
    std::vector<std::thread> exited;
    {
        std::lock_guard lock(mutex_);
        exited = takeExitedLocked();
        jobs_.push_back(std::move(job));
        // A notified thread counts as idle until it wakes, so the queue length is compared: with
        // one idle, a second quick post sees 2 > 1 and starts another.
        if (jobs_.size() > idle_ && (threads_.size() >= max_threads_ || !spawnLocked())) {
            // Every thread is busy: the job waits, and threads kept only in
            // case more work comes should be let go.
            setPressureLocked(true);
        }
        work_ready_.notify_one();
    }
    for (std::thread& thread : exited) {
        thread.join();
    }
}

bool WorkerPool::spawnLocked() {
    // The new thread first waits for mutex_, held here, so *self is assigned before work() can
    // move it.
    threads_.emplace_front();
    auto self = threads_.begin();
    try {
        *self = std::thread([this, self] { work(self); });
        return true;
    } catch (const std::system_error&) {
        // Out of threads: the job waits for one that is running to be free.
        threads_.erase(self);
        return false;
    }
}

std::vector<std::thread> WorkerPool::takeExitedLocked() {
    std::vector<std::thread> out;
    for (std::thread& thread : exited_) {
        out.push_back(std::move(thread));
    }
    exited_.clear();
    return out;
}

void WorkerPool::work(Threads::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            if (jobs_.empty()) {
                setPressureLocked(false);
            }
            lock.unlock();
            job();
            // Destroys what the job captured while the lock is still released.
            job = nullptr;
            lock.lock();
            continue;
        }
        // Tested only once the queue is empty, so a stop still runs every queued job.
        if (stopping_) {
            break;
        }
        ++idle_;
        bool woken =
            work_ready_.wait_for(lock, idle_exit_, [this] { return !jobs_.empty() || stopping_; });
        --idle_;
        if (!woken) {
            break;
        }
    }
    // Splicing moves the list node itself, so `self` stays valid.
    exited_.splice(exited_.end(), threads_, self);
    if (threads_.empty()) {
        all_left_.notify_all();
    }
}

void WorkerPool::setPressureLocked(bool on) {
    if (on == pressured_ || (!on && released_) || !pressure_.valid()) {
        return;
    }
    pressured_ = on;
    std::uint64_t count = 0;
    if (on) {
        count = 1;
        (void)!::write(pressure_.get(), &count, sizeof count);
    } else {
        (void)!::read(pressure_.get(), &count, sizeof count);
    }
}

void WorkerPool::release_waiting() {
    std::lock_guard lock(mutex_);
    releaseWaitingLocked();
}

void WorkerPool::releaseWaitingLocked() {
    setPressureLocked(true);
    released_ = true;
}

bool WorkerPool::stop_and_join(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    releaseWaitingLocked();
    work_ready_.notify_all();
    auto left = [this] {
        return threads_.empty();
    };
    // The maximum means no limit; added to the current time in wait_for, it would overflow.
    bool drained = wait == std::chrono::milliseconds::max() ? (all_left_.wait(lock, left), true)
                                                            : all_left_.wait_for(lock, wait, left);
    if (!drained) {
        // stopping_ stays set, so a later call can finish the wait.
        return false;
    }
    std::vector<std::thread> exited = takeExitedLocked();
    lock.unlock();
    for (std::thread& thread : exited) {
        thread.join();
    }
    return true;
}

} // namespace http
