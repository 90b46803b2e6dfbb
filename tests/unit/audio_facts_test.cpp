// Reading audio: the container and duration from the content alone (in the
// probe helper, which is this test program run again), what is refused and
// what the refusal names, and the rename of a file whose extension lies.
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

    std::expected<handler::AudioFormat, handler::MediaRefusal>
    probe(const std::string& upload_path) {
        return handler::ProbeAudioFile(root_ / upload_path);
    }

    handler::StoredAudio read(const std::string& upload_path) {
        const auto format = probe(upload_path);
        EXPECT_TRUE(format) << upload_path << ": " << handler::NotAudioMessage(format.error());
        return handler::ReadStoredAudio(
            handler::MediaStore(root_), upload_path, format.value_or(handler::AudioFormat{}));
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
        // Tags before the audio are passed over, whatever their frames hold.
        {"audio/4_tagged.mp3", samples::Id3Bomb(1 << 20) + samples::Mp3(4), "audio/mpeg", 4},
        // Video: a movie without a sound track lasts as its header says.
        {"audio/5_clip.mp4", samples::Mp4Video(75), "video/mp4", 75},
        {"audio/6_clip.webm", samples::WebM(61'400), "video/webm", 61},
    };
    for (const Case& c : cases) {
        const handler::StoredAudio stored = read(store(c.name, c.bytes));
        EXPECT_EQ(stored.upload_path, c.name);
        EXPECT_EQ(stored.facts.Size, static_cast<std::int64_t>(c.bytes.size())) << c.name;
        EXPECT_EQ(stored.facts.Duration, c.seconds) << c.name;
        EXPECT_EQ(stored.facts.MediaType, c.type) << c.name;
    }
}

TEST_F(AudioFactsTest, WhatIsNotAudioWithADurationIsRefusedNamingWhatItIs) {
    struct Case {
        std::string what;
        std::string bytes;
        std::string message;
    };

    const std::vector<Case> cases = {
        {"show notes",
         "these are show notes, not audio",
         "That file is not audio we can read (found: text/plain)"},
        {"a photo",
         samples::JpegHeader(1400, 1400),
         "That file is not audio we can read (found: image/jpeg)"},
        {"nothing", "", "That file is not audio we can read (found: an empty file)"},
        {"a tag alone",
         samples::Id3Bomb(1 << 20),
         "That file is not audio we can read (found: an ID3 tag and no audio)"},
        {"a movie of no length",
         samples::M4a(0),
         "That file is not audio we can read (found: MP4 with no duration)"},
        {"a live recording",
         samples::WebM(0),
         "That file is not audio we can read (found: WebM with no duration)"},
        // TagLib would recurse once per box on the helper's stack.
        {"nested boxes",
         samples::NestedMoov(100'000),
         "That file is not audio we can read (found: MP4 nested too deeply)"},
        {"noise", std::string(4096, '\x01'), "That file is not audio we can read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto format =
            probe(store("audio/1_" + std::to_string(&c - cases.data()) + ".mp3", c.bytes));
        ASSERT_FALSE(format);
        EXPECT_EQ(handler::NotAudioMessage(format.error()), c.message);
    }
    EXPECT_FALSE(probe("audio/missing.mp3"));
}

// The helper's limits stop what the readers would not: a WAV's ID3 chunk is
// inflated by TagLib whatever the reader is told, past the address space.
TEST_F(AudioFactsTest, AHelperThatRunsOutOfMemoryRefusesTheFileNamingNothing) {
    const auto format = probe(store("audio/1_bomb.wav", samples::WavWithId3Bomb(512ULL << 20)));
    ASSERT_FALSE(format);
    EXPECT_EQ(handler::NotAudioMessage(format.error()), "That file is not audio we can read");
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

} // namespace
