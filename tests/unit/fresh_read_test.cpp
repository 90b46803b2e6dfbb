#include "handler/fresh_read.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(FreshRead, EachCallSeesWhatWasThereWhenItArrived) {
    handler::FreshRead<int> version;
    int value = 1;
    EXPECT_EQ(version.Get([&] { return value; }), 1);
    value = 2;
    EXPECT_EQ(version.Get([&] { return value; }), 2);
}

// Callers that overlap may share a read, but none may get one that began
// before it arrived: the value never goes back behind a caller's own write.
TEST(FreshRead, OverlappingCallersNeverSeeAnOlderValue) {
    handler::FreshRead<int> version;
    std::atomic<int> value{0};
    std::atomic<bool> stale{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                const int written = ++value;
                if (version.Get([&] { return value.load(); }) < written) {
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
    handler::FreshRead<int> version;
    EXPECT_THROW((void)version.Get([]() -> int { throw std::runtime_error("gone"); }),
                 std::runtime_error);
    EXPECT_EQ(version.Get([] { return 7; }), 7);
}

} // namespace
