// Uploads that are not what their field takes, and files made to bring a
// media reader down, as a signed-up user sends them: each is refused with
// its message, nothing is stored, and the server neither dies nor swells.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace itest {
namespace {

namespace fs = std::filesystem;

class ProbeStories : public ::testing::Test {
protected:
    ProbeStories()
        : podcaster_(server_) {}

    void SetUp() override { ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse")); }

    Response create(std::string_view audio_name,
                    std::string_view audio,
                    std::string_view image_name = "",
                    std::string_view image = "") {
        Multipart form;
        form.field("title", "Pilot")
            .field("description", "")
            .field("published_at", "2026-07-08T09:30")
            .file("audio_file", audio_name, audio, "audio/mpeg")
            .file("image_file", image_name, image, "image/png");
        return podcaster_.post_multipart("/episodes/new", form);
    }

    std::set<std::string> storedFiles() {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(server_.upload_dir(), ec)) {
            if (entry.is_regular_file()) {
                names.insert(fs::relative(entry.path(), server_.upload_dir()).string());
            }
        }
        return names;
    }

    std::string episodeCount() {
        return TestDb(server_.db_path()).scalar("SELECT count(*) FROM episodes").value_or("");
    }

    // The form came back with `message` beside its field, and nothing was kept.
    void expectRefused(const Response& response, std::string_view message) {
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_NE(response.body.find("<div class=\"flash flash-error\">" + std::string(message) +
                                     "</div>"),
                  std::string::npos)
            << response.body;
        EXPECT_EQ(episodeCount(), "0");
        EXPECT_TRUE(storedFiles().empty()) << *storedFiles().begin();
    }

    EchomillServer server_;
    Browser podcaster_;
};

TEST_F(ProbeStories, FilesMadeToBringTheReaderDownAreRefusedAndTheServerStaysSmall) {
    struct Case {
        std::string what;
        std::string name;
        std::string bytes;
        std::string message;
    };

    const std::vector<Case> cases = {
        // TagLib's box reader recursed 52,398 frames deep on a worker's stack.
        {"100,000 nested MP4 boxes",
         "episode.mp3",
         samples::NestedMoov(100'000),
         "That file is not audio we can read (found: MP4 nested too deeply)"},
        {"an ID3 frame inflating to 512 MiB",
         "episode.mp3",
         samples::Id3Bomb(512ULL << 20),
         "That file is not audio we can read (found: an ID3 tag and no audio)"},
        // Read by TagLib whatever it is told; the helper's address space ends it.
        {"a WAV whose ID3 chunk inflates to 512 MiB",
         "episode.wav",
         samples::WavWithId3Bomb(512ULL << 20),
         "That file is not audio we can read"},
    };
    // Measured from what the running server already holds (its code and
    // tables, several times larger in a sanitizer build), so only the uploads
    // count.
    const std::uint64_t before = PeakMemoryKiB(server_.pid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(create(c.name, c.bytes), c.message);
        EXPECT_EQ(server_.get("/healthz").status, 200);
    }
    // The server read none of it in its own memory: each inflates to 512 MiB.
    EXPECT_LT(PeakMemoryKiB(server_.pid()) - before, 48U * 1024U);
    // And still takes real audio.
    EXPECT_EQ(create("episode.mp3", samples::Mp3(3)).status, 303);
    EXPECT_EQ(episodeCount(), "1");
}

TEST_F(ProbeStories, OnlyAudioIsTakenAsAudioAndOnlyAnImageAsTheImage) {
    struct Case {
        std::string what;
        std::string audio_name;
        std::string audio;
        std::string image_name;
        std::string image;
        std::string message;
    };

    const std::vector<Case> cases = {
        {"show notes named .mp3",
         "notes.mp3",
         "these are show notes, not audio\n",
         "",
         "",
         "That file is not audio we can read (found: text/plain)"},
        {"a photo chosen as the audio",
         "photo.jpg",
         samples::JpegHeader(1400, 1400),
         "",
         "",
         "That file is not audio we can read (found: image/jpeg)"},
        {"show notes chosen as the image",
         "talk.mp3",
         samples::Mp3(2),
         "art.png",
         "not a picture\n",
         "That file is not an image we can read (found: text/plain)"},
        {"a GIF as the image",
         "talk.mp3",
         samples::Mp3(2),
         "art.gif",
         "GIF89a\x01\x00\x01\x00",
         "That file is not an image we can read (found: image/gif)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectRefused(create(c.audio_name, c.audio, c.image_name, c.image), c.message);
    }
    // A WebP image with real audio is an episode.
    EXPECT_EQ(
        create("talk.mp3", samples::Mp3(2), "art.webp", samples::WebpHeader("VP8L", 64, 64)).status,
        303);
}

TEST_F(ProbeStories, AnEditWithFilesThatAreNotMediaKeepsWhatWasStored) {
    ASSERT_EQ(create("talk.mp3", samples::Mp3(2), "art.png", samples::PngHeader(64, 64)).status,
              303);
    const std::set<std::string> before = storedFiles();
    const std::string id = TestDb(server_.db_path()).scalar("SELECT id FROM episodes").value_or("");

    for (const auto& [field, name] :
         {std::pair{"audio_file", "notes.mp3"}, std::pair{"image_file", "notes.png"}}) {
        SCOPED_TRACE(field);
        Multipart form;
        form.field("title", "Recut")
            .field("published_at", "2026-07-08T09:30")
            .file(field, name, "words");
        const Response response = podcaster_.post_multipart("/episodes/edit?id=" + id, form);
        EXPECT_EQ(response.status, 200) << response;
        EXPECT_NE(response.body.find("(found: text/plain)"), std::string::npos) << response.body;
        EXPECT_EQ(storedFiles(), before);
        EXPECT_EQ(TestDb(server_.db_path()).scalar("SELECT title FROM episodes"), "Pilot");
    }
}

TEST_F(ProbeStories, ACoverThatIsNotAnImageIsRefusedBeforeAnythingIsSaved) {
    Multipart form;
    form.field("podcast_title", "Night Shift")
        .field("podcast_slug", "night-shift")
        .file("podcast_image", "cover.png", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    const Response response = podcaster_.post_multipart("/settings", form);
    EXPECT_EQ(response.status, 303) << response;
    EXPECT_EQ(response.header("Location"),
              "/?error=That+file+is+not+an+image+we+can+read+%28found%3A+text%2Fplain%29");
    EXPECT_TRUE(storedFiles().empty());
    TestDb db(server_.db_path());
    EXPECT_EQ(db.scalar("SELECT podcast_title || '|' || podcast_image FROM users"), "|");
}

} // namespace
} // namespace itest
