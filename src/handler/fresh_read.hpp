// FreshRead: callers arriving together share one read of a version number,
// and every caller still gets a read that began after it arrived, so nothing
// it sees is older than its own arrival. Lock-free: a waiter spins briefly,
// then sleeps on the count of ended reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace handler {

class FreshRead {
public:
    // `read` gives the version or nullopt when it can't be read; it runs on
    // one caller's thread while the others wait for its result.
    template <class Read>
    [[nodiscard]] std::optional<std::uint64_t> Get(Read&& read) {
        // A read already under way may have begun before this call: only the
        // next one to begin will do.
        const std::uint32_t needed = started_.load() + 1;
        for (int spins = 0;; ++spins) {
            const std::uint32_t ended = ended_.load();
            if (static_cast<std::int32_t>(finished_.load() - needed) >= 0) {
                return decode(value_.load());
            }
            bool idle = false;
            if (reading_.compare_exchange_strong(idle, true)) {
                readNow(read);
                continue;
            }
            if (spins >= kSpins) {
                ended_.wait(ended);
            }
        }
    }

private:
    static constexpr int kSpins = 64;
    static constexpr std::uint64_t kFailed = std::numeric_limits<std::uint64_t>::max();

    static std::optional<std::uint64_t> decode(std::uint64_t value) {
        return value == kFailed ? std::nullopt : std::optional(value);
    }

    template <class Read>
    void readNow(Read& read) {
        // Counted as begun before it begins, so a caller that sees the count
        // arrived before the read did.
        const std::uint32_t mine = started_.fetch_add(1) + 1;
        // Ends the read on every way out, a throwing `read` included, so the
        // waiters are never left asleep.
        const ReadEnder ender{*this};
        const std::optional<std::uint64_t> value = read();
        value_.store(value.value_or(kFailed));
        finished_.store(mine);
    }

    class ReadEnder {
    public:
        explicit ReadEnder(FreshRead& owner)
            : owner_(owner) {}

        ReadEnder(const ReadEnder&) = delete;
        ReadEnder& operator=(const ReadEnder&) = delete;

        ~ReadEnder() { owner_.endRead(); }

    private:
        FreshRead& owner_;
    };

    // Wakes the waiters whether the read succeeded or not; after a failed
    // one, one of them reads instead.
    void endRead() {
        reading_.store(false);
        ended_.fetch_add(1);
        ended_.notify_all();
    }

    std::atomic<std::uint32_t> started_{0};
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<std::uint32_t> ended_{0}; // reads that ended, however
    std::atomic<bool> reading_{false};
    std::atomic<std::uint64_t> value_{kFailed};
};

} // namespace handler
