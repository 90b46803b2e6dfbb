// FreshRead: callers arriving together share one read of a value, and every
// caller still gets a read that began after it arrived, so nothing it sees is
// older than its own arrival.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace handler {

template <class T>
class FreshRead {
public:
    // `read` runs on one caller's thread while the others wait for its result.
    template <class Read>
    [[nodiscard]] T Get(Read&& read) {
        std::unique_lock lock(mutex_);
        // A read already under way may have begun before this call: only the
        // next one to begin will do.
        const std::uint64_t needed = started_ + 1;
        while (finished_ < needed) {
            if (reading_) {
                done_.wait(lock);
                continue;
            }
            reading_ = true;
            const std::uint64_t mine = ++started_;
            lock.unlock();
            std::optional<T> value;
            try {
                value.emplace(read());
            } catch (...) {
                lock.lock();
                reading_ = false;
                done_.notify_all();
                throw;
            }
            lock.lock();
            last_ = std::move(value);
            finished_ = mine;
            reading_ = false;
            done_.notify_all();
        }
        return *last_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    std::uint64_t started_ = 0;
    std::uint64_t finished_ = 0;
    bool reading_ = false;
    std::optional<T> last_;
};

} // namespace handler
