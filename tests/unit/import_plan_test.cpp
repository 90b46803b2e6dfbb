// What an import does with a feed before fetching: who may import a locked
// feed, which settings it fills, which items it adds, and how its progress
// reads on the job page.
#include "handler/import/page.hpp"
#include "handler/import/plan.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using handler::import::FeedItem;
using handler::import::FeedShow;
using handler::import::FillSettings;
using handler::import::LiveProgress;
using handler::import::LockRefusal;
using handler::import::NewItems;
using handler::import::ProgressLine;

// An unlocked feed passes whoever owns it. For a locked one the lock's owner is compared with the
// importer, or the show's owner address when the lock names nobody. With neither address the
// import is refused, since nothing shows that the importer owns the feed.
TEST(ImportPlan, LockedFeeds) {
    struct LockCase {
        bool locked;
        std::string lock_owner;
        std::string owner_email;
        std::string importer;
        bool refused;
        const char* why;
    };

    const LockCase cases[] = {
        {false, "", "bob@example.com", "ada@example.com", false, "an unlocked feed is anyone's"},
        {true, "", "ada@example.com", "ada@example.com", false, "the owner's own account"},
        {true, "", "Ada@Example.com", "ada@example.com", false, "e-mail addresses without case"},
        {true,
         "ada@example.com",
         "bob@example.com",
         "ada@example.com",
         false,
         "the lock's owner attribute names the owner"},
        {true, "", "bob@example.com", "ada@example.com", true, "another owner"},
        {true,
         "bob@example.com",
         "ada@example.com",
         "ada@example.com",
         true,
         "the lock's owner wins over itunes:owner"},
        {true, "", "", "ada@example.com", true, "a locked feed that names no owner"},
    };
    for (const LockCase& c : cases) {
        FeedShow show;
        show.Locked = c.locked;
        show.LockOwner = c.lock_owner;
        show.OwnerEmail = c.owner_email;
        const auto refusal = LockRefusal(show, c.importer);
        EXPECT_EQ(refusal.has_value(), c.refused) << c.why;
        if (refusal) {
            // Looks for one word only, so the sentence can be reworded as long as it still says
            // the feed is locked.
            EXPECT_NE(refusal->find("locked"), std::string::npos) << *refusal;
        }
    }
}

TEST(ImportPlan, SettingsFillOnlyWhatIsNotSet) {
    FeedShow show;
    show.Title = "Night Shift";
    show.Author = "Ada";
    show.Description = "Stories";
    show.Language = "de";
    show.Category = "Arts";
    show.Subcategory = "Books";
    show.Explicit = true;
    show.OwnerEmail = "ada@example.com";
    show.Type = "serial";
    show.Copyright = "© Ada";
    // An empty user and false as the last argument stand for a new show, so the feed's values are
    // taken.
    const auto fresh = FillSettings(show, store::User{}, false);
    EXPECT_EQ(fresh.Title, "Night Shift");
    EXPECT_EQ(fresh.Author, "Ada");
    EXPECT_EQ(fresh.Details.Description, "Stories");
    EXPECT_EQ(fresh.Details.Language, "de");
    EXPECT_EQ(fresh.Details.Category, "Arts");
    EXPECT_EQ(fresh.Details.Subcategory, "Books");
    EXPECT_TRUE(fresh.Details.Explicit);
    EXPECT_EQ(fresh.Details.Type, "serial");

    store::User set;
    set.PodcastTitle = "My Title";
    set.Details.Description = "Mine";
    const auto kept = FillSettings(show, set, true);
    EXPECT_EQ(kept.Title, "My Title") << "what the podcaster set stays";
    EXPECT_EQ(kept.Details.Description, "Mine");
    EXPECT_FALSE(kept.Details.Explicit) << "a show with episodes keeps its explicit mark";
    EXPECT_EQ(kept.Details.Copyright, "© Ada") << "what was empty is filled";

    // A language or category outside the known lists is left empty rather than copied from the
    // feed.
    show.Language = "xx-nowhere";
    show.Category = "Not A Category";
    const auto unlisted = FillSettings(show, store::User{}, false);
    EXPECT_EQ(unlisted.Details.Language, "") << "directories would refuse it";
    EXPECT_EQ(unlisted.Details.Category, "");
}

// Of the five guids, b is known already, the second a is a repeat and the empty one cannot be
// recognised later, which leaves a and c. Positions count the kept items, so c gets 1 although it
// stood fifth in the feed.
TEST(ImportPlan, NewItemsLeaveOutKnownAndRepeatedGuids) {
    FeedShow show;
    for (const char* guid : {"a", "b", "a", "", "c"}) {
        FeedItem item;
        item.GUID = guid;
        item.Title = std::string("Episode ") + guid;
        show.Items.push_back(item);
    }
    const auto items = NewItems(show, {"b"});
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].GUID, "a");
    EXPECT_EQ(items[0].Position, 0);
    EXPECT_EQ(items[1].GUID, "c");
    EXPECT_EQ(items[1].Position, 1);
}

// Builds an item with only the fields the progress line needs. An empty total means the audio's
// size is not known.
store::ImportItem
audioItem(std::string state, std::int64_t received, std::optional<std::int64_t> total) {
    store::ImportItem item;
    item.AudioURL = "https://old.example/a.mp3";
    item.State = std::move(state);
    item.Received = received;
    item.AudioLength = total;
    return item;
}

TEST(ImportPlan, ProgressLine) {
    std::vector<store::ImportItem> items;
    for (int i = 0; i < 12; ++i) {
        items.push_back(audioItem("done", 40'000'000, 40'000'000));
    }
    // Twelve finished items give 480 MB, and 228 * 36.8 MB adds 8,390.4 MB, so the total is
    // 8,870.4 MB, shown as 8.9 GB in decimal units.
    for (int i = 0; i < 228; ++i) {
        items.push_back(audioItem("waiting", 0, 36'800'000));
    }
    // The first waiting item gets an ID so that the in_flight entry below can refer to it.
    items[12].ID = 99;
    EXPECT_EQ(ProgressLine(items, std::nullopt), "episode 12 of 240 · 480 MB of 8.9 GB");
    LiveProgress live;
    // 100 MB in 10 seconds is 10 MB a second. The 20 MB in flight raise the 480 MB to 500 MB,
    // leaving 8,370.4 MB, or about 837 seconds, which rounds to 14 minutes.
    live.received_this_run = 100'000'000;
    live.elapsed = std::chrono::seconds(10);
    live.in_flight[99] = 20'000'000;
    EXPECT_EQ(ProgressLine(items, live),
              "episode 12 of 240 · 500 MB of 8.9 GB · about 14 min left");
    EXPECT_EQ(ProgressLine({}, std::nullopt), "");
    // Sizes nobody told: no time left is guessed.
    std::vector<store::ImportItem> unknown = {audioItem("waiting", 5'000, std::nullopt)};
    // With no size known, the bytes received stand in for the total, so both figures read 5.0 KB.
    // The live speed is passed in, yet no time left is shown.
    EXPECT_EQ(ProgressLine(unknown, live), "episode 0 of 1 · 5.0 KB of 5.0 KB");
}

} // namespace
