/*
 * Checks that a value read through FreshRead is never older than the moment its caller asked, one
 * caller at a time, with eight threads overlapping, and after a read that throws. Each Get is
 * handed the function that does the reading.
 */
#include "handler/fresh_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(FreshRead, EachCallSeesWhatWasThereWhenItArrived) {
    handler::FreshRead version;
    std::optional<std::uint64_t> value = 1;
    EXPECT_EQ(version.Get([&] { return value; }), 1U);
    value = 2;
    EXPECT_EQ(version.Get([&] { return value; }), 2U);
    value = std::nullopt;
    EXPECT_EQ(version.Get([&] { return value; }), std::nullopt);
}

// Callers that overlap may share a read, but none may get one that began
// before it arrived: the value never goes back behind a caller's own write.
TEST(FreshRead, OverlappingCallersNeverSeeAnOlderValue) {
    handler::FreshRead version;
    std::atomic<std::uint64_t> value{0};
    std::atomic<bool> stale{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                // The increment returns this thread's own write, and the counter only grows, so a
                // read begun after this line must give at least that number. A smaller one came
                // from a read already under way.
                const std::uint64_t written = ++value;
                auto seen = version.Get([&] { return std::optional(value.load()); });
                if (!seen || *seen < written) {
                    stale = true;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(stale);
}

TEST(FreshRead, AFailedReadLetsTheNextCallerRead) {
    handler::FreshRead version;
    // The exception reaches the caller and must not stay behind: the next Get runs its own reader
    // and returns 7.
    EXPECT_THROW((void)version.Get(
                     []() -> std::optional<std::uint64_t> { throw std::runtime_error("gone"); }),
                 std::runtime_error);
    EXPECT_EQ(version.Get([] { return std::optional<std::uint64_t>(7); }), 7U);
}

} // namespace
