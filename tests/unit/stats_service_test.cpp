// Answers handed to the running statistics reach the store as counts.
#include "handler/stats/service.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using handler::stats::AnsweredRequest;
using handler::stats::ByteSpan;
using handler::stats::DownloadStats;

// SetUp writes a file of this size and fetch reports a span of the same size, so each fetch stands
// for the entire file being sent.
constexpr std::uint64_t kSize = 4000;

// Each test gets a new directory, database and podcaster. The statistics work on a reference to
// store_, so tests keep them in a local variable, which is destroyed before the fixture's store.
class StatsService : public testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("echomill_stats_");
        // The path below uploads is the one the episode is created with and the one fetch asks for
        // by default; the three must stay the same for a fetch to be counted.
        support::writeFile(dir_ / "uploads/audio/1_pilot.mp3", std::string(kSize, 'a'));
        auto opened = store::Store::New((dir_ / "echomill.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
        user_ = *store_->CreateUser("a@example.org", "x");
        episode_ =
            *store_->CreateEpisode(user_, "Pilot", "", "audio/1_pilot.mp3", "", store::Utc(0));
    }

    std::unique_ptr<DownloadStats> start(handler::stats::StatsConfig config = {}) {
        auto started = DownloadStats::Start(*store_, dir_ / "uploads", std::move(config));
        EXPECT_TRUE(started) << started.error();
        return started ? std::move(*started) : nullptr;
    }

    void fetch(DownloadStats& stats, const char* peer, const char* path = "audio/1_pilot.mp3") {
        const ByteSpan whole{0, kSize};
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // The peer must be a valid address literal, as the parsed result is dereferenced
        // unchecked.
        stats.Record(AnsweredRequest{.time_ms = now,
                                     .upload_path = path,
                                     .method = "GET",
                                     .status = 200,
                                     .range = "",
                                     .forwarded_for = "",
                                     .user_agent = "AntennaPod/3.2.0",
                                     .peer = *handler::stats::ParseIpAddress(peer),
                                     .sent = std::span(&whole, 1)});
    }

    std::int64_t storedDownloads() {
        auto days = store_->EpisodeDays(user_);
        EXPECT_TRUE(days) << days.error().message;
        // Summing over the days keeps the result right when a test runs across midnight: one
        // download on each side gives two rows of 1, and still 2.
        std::int64_t total = 0;
        for (const auto& day : days.value_or(std::vector<store::EpisodeDayCount>{})) {
            total += day.Downloads;
        }
        return total;
    }

    std::filesystem::path dir_;
    std::unique_ptr<store::Store> store_;
    std::int64_t user_ = 0;
    std::int64_t episode_ = 0;
};

TEST_F(StatsService, SyncWritesWhatWasHandedOver) {
    auto stats = start();
    fetch(*stats, "192.0.2.1");
    fetch(*stats, "192.0.2.2");
    fetch(*stats, "192.0.2.2");
    fetch(*stats, "192.0.2.3", "audio/not_an_episode.mp3");
    // Recording only hands the request over, so the store is read after Sync has had it counted
    // and written.
    stats->Sync();
    EXPECT_EQ(storedDownloads(), 2);
    auto apps = store_->TopApps(user_, "1970-01-01", 5);
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ((*apps)[0].App, "AntennaPod");
}

TEST_F(StatsService, StartingReadsNoEpisodeAndCountingReadsOnlyTheOneFetched) {
    for (int i = 0; i < 20; ++i) {
        const std::string path = "audio/other_" + std::to_string(i) + ".mp3";
        support::writeFile(dir_ / "uploads" / path, std::string(kSize, 'b'));
        ASSERT_TRUE(store_->CreateEpisode(user_, "Other", "", path, "", store::Utc(0)));
    }
    auto stats = start();
    // This Sync has nothing to write; it lets the statistics thread get going before the counters
    // are expected to be zero.
    stats->Sync();
    EXPECT_EQ(stats->CatalogWork().lookups, 0u);
    EXPECT_EQ(stats->CatalogWork().file_reads, 0u);
    fetch(*stats, "192.0.2.1");
    fetch(*stats, "192.0.2.2");
    stats->Sync();
    EXPECT_EQ(storedDownloads(), 2);
    // Two listeners fetched the same episode, yet its file was read once, and the 20 others not at
    // all.
    EXPECT_EQ(stats->CatalogWork().file_reads, 1u);
}

TEST_F(StatsService, StopWritesWhatIsLeft) {
    handler::stats::StatsConfig config;
    // With an hour between writes the periodic one can't come first, so the stored download must
    // be Stop's work.
    config.write_interval = std::chrono::hours(1);
    auto stats = start(config);
    fetch(*stats, "192.0.2.1");
    stats->Stop();
    EXPECT_EQ(storedDownloads(), 1);
}

TEST_F(StatsService, AFullQueueDropsInsteadOfWaiting) {
    handler::stats::StatsConfig config;
    // Two places and no draining for an hour: of five requests the first two stay queued and the
    // other three are dropped.
    config.queue_capacity = 2;
    config.drain_interval = std::chrono::hours(1);
    config.write_interval = std::chrono::hours(1);
    auto stats = start(config);
    for (int i = 0; i < 5; ++i) {
        fetch(*stats, "192.0.2.1");
    }
    EXPECT_EQ(stats->Dropped(), 3u);
}

} // namespace
