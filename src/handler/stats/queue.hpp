// The bounded hand-over from serving threads to the statistics thread: a ring
// of preallocated cells with one sequence number each (Vyukov's bounded
// queue). Producers claim a cell with one compare-and-swap and never wait; a
// full ring refuses the record and counts it as dropped.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

namespace handler::stats {

template <class T>
class BoundedQueue {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // `capacity` is rounded up to a power of two.
    explicit BoundedQueue(std::size_t capacity)
        : mask_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity) - 1)
        , cells_(std::make_unique<Cell[]>(mask_ + 1)) {
        for (std::size_t i = 0; i <= mask_; ++i) {
            cells_[i].sequence.store(i, std::memory_order_relaxed);
        }
    }

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Any thread. False, and one more drop counted, when the ring is full.
    bool TryPush(const T& value) noexcept {
        std::size_t position = enqueue_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& cell = cells_[position & mask_];
            const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
            const auto lag = static_cast<std::ptrdiff_t>(sequence - position);
            if (lag == 0) {
                if (enqueue_.compare_exchange_weak(
                        position, position + 1, std::memory_order_relaxed)) {
                    cell.value = value;
                    cell.sequence.store(position + 1, std::memory_order_release);
                    return true;
                }
            } else if (lag < 0) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            } else {
                position = enqueue_.load(std::memory_order_relaxed);
            }
        }
    }

    // The one consumer thread only. False when nothing is ready.
    bool TryPop(T& out) noexcept {
        Cell& cell = cells_[dequeue_ & mask_];
        const std::size_t sequence = cell.sequence.load(std::memory_order_acquire);
        if (sequence != dequeue_ + 1) {
            return false;
        }
        out = cell.value;
        cell.sequence.store(dequeue_ + mask_ + 1, std::memory_order_release);
        ++dequeue_;
        return true;
    }

    [[nodiscard]] std::uint64_t Dropped() const noexcept {
        return dropped_.load(std::memory_order_relaxed);
    }

    [[nodiscard]] std::size_t Capacity() const noexcept { return mask_ + 1; }

private:
    struct Cell {
        std::atomic<std::size_t> sequence{0};
        T value{};
    };

    const std::size_t mask_;
    std::unique_ptr<Cell[]> cells_;
    alignas(64) std::atomic<std::size_t> enqueue_{0};
    alignas(64) std::size_t dequeue_ = 0; // the consumer's own
    alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

} // namespace handler::stats
