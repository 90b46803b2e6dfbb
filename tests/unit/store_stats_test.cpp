// Stored download counts: added up across writes, read back per podcaster.
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace {

using store::StatisticsBatch;

class StatsStore : public testing::Test {
protected:
    // An in-memory database starts empty and disappears with its store, so the tests share no
    // rows.
    void SetUp() override {
        auto opened = store::Store::New(":memory:");
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
        alice_ = *store_->CreateUser("alice@example.org", "x");
        bob_ = *store_->CreateUser("bob@example.org", "x");
        pilot_ = *store_->CreateEpisode(
            alice_, "Pilot, \"the\" first", "", "audio/1_p.mp3", "", store::Utc(0));
        second_ = *store_->CreateEpisode(alice_, "Second", "", "audio/2_s.mp3", "", store::Utc(0));
        bobs_ = *store_->CreateEpisode(bob_, "Bob's", "", "audio/3_b.mp3", "", store::Utc(0));
    }

    // A failed assertion in here ends this helper, not the test that calls it.
    void add(const StatisticsBatch& batch) {
        auto added = store_->AddStatistics(batch);
        ASSERT_TRUE(added) << added.error().message;
    }

    std::unique_ptr<store::Store> store_;
    std::int64_t alice_ = 0, bob_ = 0, pilot_ = 0, second_ = 0, bobs_ = 0;
};

TEST_F(StatsStore, WritesAddToWhatIsStored) {
    // After episode, owner and day the numbers are downloads, early downloads and bot hits.
    add({.Episodes = {{pilot_, alice_, "2026-12-20", 2, 1, 5}},
         .Podcasts = {{alice_, "2026-12-20", 2}},
         .Apps = {{alice_, "2026-12-20", "AntennaPod", 2}}});
    // The pilot's key repeats, so the store has to add: 2 + 3 = 5 downloads, 1 + 0 = 1 early, 5 +
    // 1 = 6 bot hits. The second episode and Overcast are new keys and start from their own
    // numbers.
    add({.Episodes = {{pilot_, alice_, "2026-12-20", 3, 0, 1},
                      {second_, alice_, "2026-12-21", 1, 0, 0}},
         .Podcasts = {{alice_, "2026-12-20", 1}},
         .Apps = {{alice_, "2026-12-20", "AntennaPod", 1}, {alice_, "2026-12-20", "Overcast", 4}}});

    auto days = store_->EpisodeDays(alice_);
    ASSERT_TRUE(days) << days.error().message;
    ASSERT_EQ(days->size(), 2u);
    EXPECT_EQ((*days)[0].EpisodeID, pilot_);
    EXPECT_EQ((*days)[0].Downloads, 5);
    EXPECT_EQ((*days)[0].EarlyDownloads, 1);
    EXPECT_EQ((*days)[0].BotHits, 6);
    EXPECT_EQ((*days)[1].Day, "2026-12-21");

    // Both writes fall on one day, so a single row comes back with 2 + 1 = 3 listeners.
    auto listeners = store_->PodcastDays(alice_, "2026-01-01");
    ASSERT_TRUE(listeners);
    ASSERT_EQ(listeners->size(), 1u);
    EXPECT_EQ((*listeners)[0].Listeners, 3);

    // AntennaPod was written first but reaches only 2 + 1 = 3, so Overcast with 4 must lead: the
    // order is by downloads, not by insertion.
    auto apps = store_->TopApps(alice_, "2026-01-01", 10);
    ASSERT_TRUE(apps);
    ASSERT_EQ(apps->size(), 2u);
    EXPECT_EQ((*apps)[0].App, "Overcast");
    EXPECT_EQ((*apps)[0].Downloads, 4);
    EXPECT_EQ((*apps)[1].Downloads, 3);
}

TEST_F(StatsStore, EachPodcasterReadsOnlyTheirOwnEpisodes) {
    add({.Episodes = {{pilot_, alice_, "2026-12-20", 2, 0, 0},
                      {second_, alice_, "2026-12-20", 0, 0, 3},
                      {bobs_, bob_, "2026-12-20", 9, 0, 0}},
         .Podcasts = {},
         .Apps = {}});
    auto lines = store_->DownloadLines(alice_);
    ASSERT_TRUE(lines) << lines.error().message;
    // A day with bot hits only is no download line.
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ((*lines)[0].EpisodeID, pilot_);
    EXPECT_EQ((*lines)[0].EpisodeTitle, "Pilot, \"the\" first");
    EXPECT_EQ((*lines)[0].Downloads, 2);

    // Alice's other episode has bot hits alone, so without the pilot she has no line left, while
    // Bob's stays.
    ASSERT_TRUE(store_->DeleteEpisode(pilot_));
    EXPECT_TRUE(store_->DownloadLines(alice_)->empty());
    EXPECT_EQ(store_->DownloadLines(bob_)->size(), 1u);
}

TEST_F(StatsStore, ListsEveryEpisodeWithAudio) {
    // An empty audio path keeps this one out, which leaves the fixture's three, from both
    // podcasters.
    ASSERT_TRUE(store_->CreateEpisode(bob_, "No audio", "", "", "", store::Utc(0)));
    auto episodes = store_->ListAudioEpisodes();
    ASSERT_TRUE(episodes) << episodes.error().message;
    EXPECT_EQ(episodes->size(), 3u);
}

} // namespace
