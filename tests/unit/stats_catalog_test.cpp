// The episode behind each counted file: looked up once, read from the file
// once, kept within its bound, and checked again after the database changed.
#include "handler/stats/catalog.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

namespace {

using handler::stats::Catalog;
using handler::stats::DownloadRecord;
using handler::stats::EpisodeFacts;

// In seconds, as store::Utc is given it here. The catalog's facts are in milliseconds, hence the
// factor of 1000 in the expectations.
constexpr std::int64_t kJuly8 = 1783503000; // 2026-07-08 09:30:00 UTC

// An ID3v2.4 tag of 1000 bytes after its 10-byte header, then audio.
std::string taggedAudio(std::size_t size) {
    // The header overwrites the first ten bytes instead of being put in front, so the result keeps
    // exactly the requested size. With a size below 1010 the tag claims more bytes than there are.
    std::string bytes(size, 'a');
    // Built from a list of characters because the header contains zero bytes, at which a plain C
    // string would end. The last four bytes carry seven bits each.
    const std::string header{'I', 'D', '3', 4, 0, 0, 0, 0, 7, 104}; // 7·128 + 104 = 1000
    bytes.replace(0, header.size(), header);
    return bytes;
}

// Only the path differs between the records of these tests; the other fields are fixed filler,
// with no bytes sent and no trusted proxies.
DownloadRecord recordFor(std::string_view upload_path) {
    return handler::stats::MakeRecord({.time_ms = 0,
                                       .upload_path = upload_path,
                                       .method = "GET",
                                       .status = 200,
                                       .range = "",
                                       .forwarded_for = "",
                                       .user_agent = "AntennaPod/3.2.0",
                                       .peer = {},
                                       .sent = {}},
                                      {});
}

// Gives each test a real database and upload folder with one published episode. A catalog made in
// a test body refers to this store and is destroyed before the fixture, so it does not outlive it.
class CatalogTest : public testing::Test {
protected:
    // The file has 5000 bytes but the row says 4800, so a test can tell which of the two a size
    // came from. A failed ASSERT here makes GoogleTest skip the test body, so the bodies may use
    // store_ without checking it.
    void SetUp() override {
        dir_ = support::freshTestDir("echomill_catalog_");
        support::writeFile(dir_ / "uploads/audio/1_pilot.mp3", taggedAudio(5000));
        auto opened = store::Store::New((dir_ / "echomill.db").string());
        ASSERT_TRUE(opened) << opened.error().message;
        store_ = std::move(*opened);
        user_ = *store_->CreateUser("ada@example.org", "x");
        pilot_ = *store_->CreateEpisode(
            user_,
            "Pilot",
            "",
            "audio/1_pilot.mp3",
            "",
            store::Utc(kJuly8),
            {.Details = {},
             .GUID = {},
             .Audio = store::AudioFacts{.Size = 4800, .Duration = 600, .MediaType = "audio/mpeg"}});
    }

    // The facts after a new round, as the statistics thread asks.
    const EpisodeFacts* facts(Catalog& catalog, std::string_view path = "audio/1_pilot.mp3") {
        // Each call is a round of its own: Refresh first, then the question. The tests take a new
        // pointer from each round and do not read one obtained before a later Refresh.
        catalog.Refresh();
        return catalog.FactsFor(recordFor(path));
    }

    // Returned as a temporary, so the caller's variable is constructed in place and no copy or
    // move is needed. Sixteen entries are more than the tests use, except for the one that asks
    // for two.
    Catalog catalog(std::size_t capacity = 16) {
        return Catalog(*store_, dir_ / "uploads", capacity);
    }

    std::filesystem::path dir_;
    std::unique_ptr<store::Store> store_;
    std::int64_t user_ = 0;
    std::int64_t pilot_ = 0;
};

TEST_F(CatalogTest, FactsComeFromTheRowAndTheTagFromTheFileOnce) {
    Catalog c = catalog();
    const EpisodeFacts* pilot = facts(c);
    ASSERT_NE(pilot, nullptr);
    EXPECT_EQ(pilot->episode_id, pilot_);
    // The podcast's id is the id of the user who owns the episode.
    EXPECT_EQ(pilot->podcast_id, user_);
    EXPECT_EQ(pilot->size, 4800u) << "the size the row keeps";
    EXPECT_EQ(pilot->duration_ms, 600'000);
    // The tag counts its own header: 10 + 1000 bytes.
    EXPECT_EQ(pilot->tag_bytes, 1010u);
    EXPECT_EQ(pilot->published_ms, kJuly8 * 1000);
    // With the call above this makes four rounds, and the work counters must still stand at one
    // lookup and one file read.
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(facts(c), nullptr);
    }
    EXPECT_EQ(c.work().lookups, 1u) << "the database did not change";
    EXPECT_EQ(c.work().file_reads, 1u);
}

TEST_F(CatalogTest, AChangedDatabaseIsAskedAgainAndAnEditCountsByItsNewFacts) {
    Catalog c = catalog();
    ASSERT_NE(facts(c), nullptr);
    // The new user has nothing to do with the pilot, yet any change to the database makes the
    // catalog look up the row again. The file is not reread, as its path is the same.
    ASSERT_TRUE(store_->CreateUser("bob@example.org", "x")); // a change elsewhere
    ASSERT_NE(facts(c), nullptr);
    EXPECT_EQ(c.work().lookups, 2u);
    EXPECT_EQ(c.work().file_reads, 1u) << "the same file: its tag is known";

    ASSERT_TRUE(store_->UpdateEpisode(
        pilot_, "Pilot", "", "audio/1_pilot.mp3", "", store::Utc(kJuly8 + 3600)));
    const EpisodeFacts* moved = facts(c);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->published_ms, (kJuly8 + 3600) * 1000);
    EXPECT_EQ(c.work().file_reads, 1u);

    // A draft is never public: each download of it comes before publication.
    ASSERT_TRUE(store_->UpdateEpisode(pilot_,
                                      "Pilot",
                                      "",
                                      "audio/1_pilot.mp3",
                                      "",
                                      store::Utc(kJuly8 + 3600),
                                      {.Details = {}, .GUID = {}, .Audio = {}, .Draft = true}));
    const EpisodeFacts* draft = facts(c);
    ASSERT_NE(draft, nullptr);
    // The largest 64-bit value lies after any request time, so a comparison with the publication
    // time needs no special case for drafts.
    EXPECT_EQ(draft->published_ms, std::numeric_limits<std::int64_t>::max());

    ASSERT_TRUE(store_->DeleteEpisode(pilot_));
    EXPECT_EQ(facts(c), nullptr) << "a deleted episode is not counted";
}

TEST_F(CatalogTest, NewAudioLeavesTheOldFileWithoutAnEpisode) {
    support::writeFile(dir_ / "uploads/audio/2_new.mp3", std::string(3000, 'b'));
    Catalog c = catalog();
    ASSERT_NE(facts(c), nullptr);
    // The empty AudioFacts replaces the 4800 bytes and 600 seconds kept for the old file. Without
    // that the new file would be reported with the old one's size.
    ASSERT_TRUE(store_->UpdateEpisode(pilot_,
                                      "Pilot",
                                      "",
                                      "audio/2_new.mp3",
                                      "",
                                      store::Utc(kJuly8),
                                      {.Details = {}, .GUID = {}, .Audio = store::AudioFacts{}}));
    // The old file is still on disk, but no row names it any more, so downloads of it belong to no
    // episode.
    EXPECT_EQ(facts(c), nullptr);
    const EpisodeFacts* fresh = facts(c, "audio/2_new.mp3");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->size, 3000u) << "no size kept in the row: the file's own";
    EXPECT_EQ(fresh->tag_bytes, 0u);
    EXPECT_EQ(fresh->duration_ms, 0);
}

TEST_F(CatalogTest, UnknownFilesAreRememberedUntilTheDatabaseChanges) {
    Catalog c = catalog();
    EXPECT_EQ(facts(c, "audio/orphan.mp3"), nullptr);
    // The miss itself is remembered: the second question is answered without another lookup.
    EXPECT_EQ(facts(c, "audio/orphan.mp3"), nullptr);
    EXPECT_EQ(c.work().lookups, 1u);
    // Written before the row is created, so the file is there when the changed database makes the
    // catalog ask again.
    support::writeFile(dir_ / "uploads/audio/orphan.mp3", std::string(100, 'c'));
    ASSERT_TRUE(
        store_->CreateEpisode(user_, "Adopted", "", "audio/orphan.mp3", "", store::Utc(kJuly8)));
    EXPECT_NE(facts(c, "audio/orphan.mp3"), nullptr);
}

TEST_F(CatalogTest, TheLeastRecentlyCountedLeavesFirst) {
    for (const char* name : {"a", "b"}) {
        const std::string path = std::string("audio/") + name + ".mp3";
        support::writeFile(dir_ / "uploads" / path, std::string(100, 'c'));
        ASSERT_TRUE(store_->CreateEpisode(user_, name, "", path, "", store::Utc(kJuly8)));
    }
    // Room for two of the three episodes. The pilot and a fill it, asking for the pilot again
    // makes a the older one, and b then pushes a out.
    Catalog c = catalog(2);
    ASSERT_NE(facts(c), nullptr);
    ASSERT_NE(facts(c, "audio/a.mp3"), nullptr);
    ASSERT_NE(facts(c), nullptr); // the pilot is the recent one again
    ASSERT_NE(facts(c, "audio/b.mp3"), nullptr);
    EXPECT_EQ(c.size(), 2u);
    // Asking for the pilot must leave this count alone. Only then is a requested, because bringing
    // it back pushes out another entry.
    const std::uint64_t before = c.work().lookups;
    ASSERT_NE(facts(c), nullptr);
    EXPECT_EQ(c.work().lookups, before) << "kept";
    ASSERT_NE(facts(c, "audio/a.mp3"), nullptr);
    EXPECT_EQ(c.work().lookups, before + 1) << "left, and looked up again";
}

TEST_F(CatalogTest, APathLongerThanARecordHoldsIsFoundByItsBeginningAndHash) {
    // Another tool's row, in a folder of its own: no one name is too long.
    const std::string folder = "audio/" + std::string(200, 'x') + "/";
    // The folder is 207 characters, so the whole path has 311. The twin differs from it only in
    // the extension, so a record that keeps just the beginning cannot tell them apart by that
    // part; the hash has to.
    const std::string path = folder + std::string(100, 'y') + ".mp3";
    const std::string twin = folder + std::string(100, 'y') + ".ogg";
    for (const std::string& p : {path, twin}) {
        support::writeFile(dir_ / "uploads" / p, std::string(100, 'c'));
    }
    const std::int64_t id = *store_->CreateEpisode(user_, "Long", "", path, "", store::Utc(kJuly8));
    ASSERT_TRUE(store_->CreateEpisode(user_, "Twin", "", twin, "", store::Utc(kJuly8)));
    // Checks the premise: if records held longer paths, the test would pass without ever comparing
    // a hash.
    ASSERT_TRUE(recordFor(path).path.cut);
    Catalog c = catalog();
    const EpisodeFacts* found = facts(c, path);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->episode_id, id);
}

TEST_F(CatalogTest, ARowNamingAFileOutsideTheTreeIsNeverRead) {
    // The file really exists beside the uploads folder, at the place the path leads to, so the
    // null result below cannot come from a missing file.
    support::writeFile(dir_ / "outside.mp3", taggedAudio(100));
    ASSERT_TRUE(
        store_->CreateEpisode(user_, "Escape", "", "../outside.mp3", "", store::Utc(kJuly8)));
    Catalog c = catalog();
    EXPECT_EQ(facts(c, "../outside.mp3"), nullptr);
}

} // namespace
