// The hand-over ring between serving threads and the statistics thread.
#include "handler/stats/queue.hpp"
#include "handler/stats/record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using handler::stats::BoundedQueue;

TEST(Queue, HandsRecordsOverInOrder) {
    BoundedQueue<handler::stats::DownloadRecord> queue(4);
    for (int i = 1; i <= 3; ++i) {
        handler::stats::DownloadRecord record;
        // Statuses 201 to 203 tell the records apart, so a swapped pair would show.
        record.status = static_cast<std::uint16_t>(200 + i);
        ASSERT_TRUE(queue.TryPush(record));
    }
    handler::stats::DownloadRecord out;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(queue.TryPop(out));
        EXPECT_EQ(out.status, 200 + i);
    }
    EXPECT_FALSE(queue.TryPop(out));
}

TEST(Queue, AFullQueueDropsAndCountsWithoutBlocking) {
    BoundedQueue<int> queue(4);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(queue.TryPush(i));
    }
    // Cells hold 0 to 3, so 4 and 5 are refused and counted. The pop below still gives 0: a
    // refused push overwrites nothing.
    EXPECT_FALSE(queue.TryPush(4));
    EXPECT_FALSE(queue.TryPush(5));
    EXPECT_EQ(queue.Dropped(), 2u);
    int out = -1;
    ASSERT_TRUE(queue.TryPop(out));
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(queue.TryPush(6)) << "a freed cell takes records again";
}

// Several producers against a small ring and a consumer that keeps up only
// partly: every record arrives once or is counted as dropped, none twice.
TEST(Queue, ManyProducersLoseNothingUncounted) {
    constexpr int kProducers = 4;
    constexpr int kEach = 20'000;
    // 64 cells against 80,000 pushes make drops likely, so both outcomes get exercised.
    BoundedQueue<int> queue(64);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            // Each producer has its own range of values, number 2 sending 40,000 to 59,999, so a
            // repeated value can't be a coincidence.
            for (int i = 0; i < kEach; ++i) {
                (void)queue.TryPush(p * kEach + i);
            }
        });
    }
    std::vector<int> received;
    std::atomic<bool> done = false;
    // Joining happens on a thread of its own because this one must go on popping meanwhile.
    std::thread finisher([&] {
        for (auto& producer : producers) {
            producer.join();
        }
        done = true;
    });
    int value = 0;
    for (bool last_round = false; !last_round;) {
        // The flag is read before the draining, not after it. True means every producer was
        // joined, so no push can follow the pass that empties the ring; read afterwards, late
        // values could be left behind uncounted.
        last_round = done.load(); // once set, one more pass takes whatever is left
        while (queue.TryPop(value)) {
            received.push_back(value);
        }
    }
    finisher.join();
    const std::set<int> distinct(received.begin(), received.end());
    EXPECT_EQ(distinct.size(), received.size());
    EXPECT_EQ(received.size() + queue.Dropped(), std::size_t{kProducers * kEach});
    EXPECT_TRUE(
        std::ranges::all_of(received, [](int v) { return v >= 0 && v < kProducers * kEach; }));
}

} // namespace
