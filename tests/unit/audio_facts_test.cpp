// Reading stored audio: the container and duration from the content alone,
// the rename of a file whose extension lies, and what an unreadable file gets.
#include "handler/audio_facts.hpp"

#include "../samples/media_samples.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class AudioFactsTest : public ::testing::Test {
protected:
    void SetUp() override { root_ = support::freshTestDir("echomill_audio_"); }

    void TearDown() override { fs::remove_all(root_); }

    std::string store(const std::string& upload_path, const std::string& bytes) {
        support::writeFile(root_ / upload_path, bytes);
        return upload_path;
    }

    handler::StoredAudio read(const std::string& upload_path) {
        return handler::ReadStoredAudio(handler::MediaStore(root_), upload_path);
    }

    fs::path root_;
};

TEST_F(AudioFactsTest, EachContainerIsKnownByItsContentWithItsDuration) {
    struct Case {
        std::string name; // the extension fits, so nothing is renamed
        std::string bytes;
        std::string type;
        std::int64_t seconds;
    };

    const std::vector<Case> cases = {
        {"audio/1_talk.mp3", samples::Mp3(10), "audio/mpeg", 10},
        {"audio/2_talk.m4a", samples::M4a(3725), "audio/mp4", 3725},
        {"audio/3_talk.wav", samples::Wav(2), "audio/wav", 2},
    };
    for (const Case& c : cases) {
        const handler::StoredAudio stored = read(store(c.name, c.bytes));
        EXPECT_EQ(stored.upload_path, c.name);
        EXPECT_EQ(stored.facts.Size, static_cast<std::int64_t>(c.bytes.size())) << c.name;
        EXPECT_EQ(stored.facts.Duration, c.seconds) << c.name;
        EXPECT_EQ(stored.facts.MediaType, c.type) << c.name;
    }
}

TEST_F(AudioFactsTest, AFileNamedForAnotherContainerGetsTheRightExtension) {
    // An M4A uploaded as "talk.mp3" would be announced as MP3 and fail in players.
    const handler::StoredAudio stored = read(store("audio/1_talk.mp3", samples::M4a(60)));
    EXPECT_EQ(stored.upload_path, "audio/1_talk.m4a");
    EXPECT_TRUE(fs::exists(root_ / "audio/1_talk.m4a"));
    EXPECT_FALSE(fs::exists(root_ / "audio/1_talk.mp3"));
    EXPECT_EQ(stored.facts.MediaType, "audio/mp4");
    EXPECT_EQ(stored.facts.Duration, 60);
}

TEST_F(AudioFactsTest, TheRightNameTakenKeepsTheUploadWhereItIs) {
    store("audio/1_talk.m4a", "someone else's file");
    const handler::StoredAudio stored = read(store("audio/1_talk.mp3", samples::M4a(60)));
    EXPECT_EQ(stored.upload_path, "audio/1_talk.mp3");
    EXPECT_EQ(support::readFile(root_ / "audio/1_talk.m4a"), "someone else's file");
    EXPECT_EQ(stored.facts.MediaType, "audio/mpeg");
}

TEST_F(AudioFactsTest, WhatTagLibCannotReadKeepsItsNameSizeAndTableType) {
    const std::string text = "these are show notes, not audio";

    struct Case {
        std::string name;
        std::string type;
    };

    for (const Case& c : std::vector<Case>{{"audio/1_notes.mp3", "audio/mpeg"},
                                           {"audio/2_notes.ogg", "audio/ogg"},
                                           {"audio/3_notes.txt", "text/plain; charset=utf-8"}}) {
        const handler::StoredAudio stored = read(store(c.name, text));
        EXPECT_EQ(stored.upload_path, c.name);
        EXPECT_EQ(stored.facts.Size, static_cast<std::int64_t>(text.size()));
        EXPECT_FALSE(stored.facts.Duration.has_value()) << c.name;
        EXPECT_EQ(stored.facts.MediaType, c.type);
    }
    EXPECT_FALSE(handler::ProbeAudio(root_ / "audio/1_notes.mp3").has_value());
    EXPECT_FALSE(handler::ProbeAudio(root_ / "audio/missing.mp3").has_value());
}

} // namespace
