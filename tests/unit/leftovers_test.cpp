// Stored files that no row names: which the sweep removes, which it keeps, and
// how the rows are read to tell.
#include "handler/leftovers.hpp"

#include "store/store.hpp"
#include "store/time_text.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using support::writeFile;

constexpr std::int64_t kHour = 3600;

class LeftoversTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("leftovers_test_");
        root_ = dir_ / "uploads";
        auto store = store::Store::New((dir_ / "test.db").string(), support::kShortBusyTimeout);
        ASSERT_TRUE(store) << store.error().message;
        store_ = std::move(*store);
        auto id = store_->CreateUser("podcaster@example.com", "hash");
        ASSERT_TRUE(id);
        user_id_ = *id;
    }

    void TearDown() override {
        store_.reset();
        fs::remove_all(dir_);
    }

    // The media store as a sweep `ahead_seconds` from now sees the tree.
    [[nodiscard]] handler::MediaStore mediaAt(std::int64_t ahead_seconds) const {
        return handler::MediaStore(root_, [ahead_seconds] {
            return handler::RealtimeNanos() + ahead_seconds * 1'000'000'000;
        });
    }

    [[nodiscard]] std::set<std::string> files() const {
        std::set<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            if (entry.is_regular_file()) {
                found.insert(entry.path().lexically_relative(root_).generic_string());
            }
        }
        return found;
    }

    fs::path dir_;
    fs::path root_;
    std::unique_ptr<store::Store> store_;
    std::int64_t user_id_ = 0;
};

// What a process killed between linking a file and writing its row leaves,
// next to everything rows name however they spell it.
TEST_F(LeftoversTest, FilesNoRowNamesGoOnceAnHourOldAndNamedOnesStay) {
    for (const char* path : {"audio/1_kept.mp3",
                             "audio/2_spelt.mp3",
                             "audio/3_lost.mp3",
                             "images/1_kept.png",
                             "images/podcast1.jpg",
                             "images/4_lost.png",
                             "images/podcast2.png", // a cover whose row went
                             "images/.echomill-tmp-0011223344556677",
                             // Not named as this server names what it stores:
                             // an operator's own files, served as they are.
                             "images/logo.png",
                             "audio/_5.mp3",
                             "other/5_theirs.bin"}) {
        writeFile(root_ / path, "bytes");
    }
    fs::create_directories(root_ / "audio/nested");
    writeFile(root_ / "audio/nested/6_deeper.mp3", "bytes");
    writeFile(root_ / "at-the-root.txt", "bytes");
    ASSERT_TRUE(store_->CreateEpisode(
        user_id_, "Kept", "", "audio/1_kept.mp3", "images/1_kept.png", store::Utc(0)));
    // Rows written by other tools may spell a path their own way.
    ASSERT_TRUE(
        store_->CreateEpisode(user_id_, "Spelt", "", "./audio//2_spelt.mp3", "", store::Utc(0)));
    ASSERT_TRUE(store_->UpdateUserPodcast(
        user_id_, "Show", "", (fs::absolute(root_) / "images/podcast1.jpg").string(), ""));
    const std::set<std::string> before = files();

    // Fresh files are never taken: their rows may be on the way.
    auto fresh = handler::SweepLeftovers(*store_, mediaAt(0));
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(*fresh, 0U);
    EXPECT_EQ(files(), before);

    auto swept = handler::SweepLeftovers(*store_, mediaAt(kHour + 60));
    ASSERT_TRUE(swept) << swept.error().message;
    EXPECT_EQ(*swept, 3U);
    EXPECT_EQ(files(),
              (std::set<std::string>{"audio/1_kept.mp3",
                                     "audio/2_spelt.mp3",
                                     "audio/nested/6_deeper.mp3",
                                     "audio/_5.mp3",
                                     "at-the-root.txt",
                                     "images/1_kept.png",
                                     "images/podcast1.jpg",
                                     "images/logo.png",
                                     "images/.echomill-tmp-0011223344556677",
                                     "other/5_theirs.bin"}));
}

TEST_F(LeftoversTest, NothingIsRemovedWhenTheRowsCannotBeRead) {
    writeFile(root_ / "audio/1_named.mp3", "bytes");
    ASSERT_TRUE(store_->CreateEpisode(user_id_, "A", "", "audio/1_named.mp3", "", store::Utc(0)));
    ASSERT_TRUE(store_->Close());
    auto swept = handler::SweepLeftovers(*store_, mediaAt(kHour * 2));
    EXPECT_FALSE(swept);
    EXPECT_TRUE(fs::exists(root_ / "audio/1_named.mp3"));
}

// The rows are read a few hundred at a time; every one of many is seen.
TEST_F(LeftoversTest, EveryRowsPathIsReadAcrossChunks) {
    std::vector<std::string> expected;
    for (int i = 0; i < 1300; ++i) {
        const std::string audio = "audio/" + std::to_string(i) + ".mp3";
        const std::string image = i % 3 == 0 ? "images/" + std::to_string(i) + ".png" : "";
        ASSERT_TRUE(store_->CreateEpisode(user_id_, "E", "", audio, image, store::Utc(0)));
        expected.push_back(audio);
        if (!image.empty()) {
            expected.push_back(image);
        }
    }
    ASSERT_TRUE(store_->UpdateUserPodcast(user_id_, "Show", "", "images/podcast1.png", ""));
    expected.push_back("images/podcast1.png");
    std::vector<std::string> seen;
    ASSERT_TRUE(store_->EachMediaPath([&seen](std::string_view path) { seen.emplace_back(path); }));
    std::ranges::sort(seen);
    std::ranges::sort(expected);
    EXPECT_EQ(seen, expected);

    EXPECT_EQ(store_->MediaPathNamed("audio/1299.mp3"), true);
    EXPECT_EQ(store_->MediaPathNamed("images/999.png"), true);
    EXPECT_EQ(store_->MediaPathNamed("images/podcast1.png"), true);
    EXPECT_EQ(store_->MediaPathNamed("images/1000.png"), false);
}

} // namespace
