// What the listeners' pages read of an episode: its notes as HTML, its
// chapters and its transcript's cues, from the files the upload tree keeps.
#include "handler/listener_view.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class ListenerView : public ::testing::Test {
protected:
    void SetUp() override { root_ = support::freshTestDir("echomill_listener_"); }

    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(ListenerView, ChaptersAndCuesOfTheStoredFiles) {
    support::writeFile(root_ / "chapters/1_chapters.json",
                       R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Intro"},)"
                       R"({"startTime":30,"title":"Ad","toc":false},)"
                       R"({"startTime":61.5,"title":"Talk","url":"https://example.org/t",)"
                       R"("img":"https://example.org/t.png"}]})");
    support::writeFile(root_ / "transcripts/1_transcript.srt",
                       "1\n00:00:01,000 --> 00:00:02,500\n<i>Hi</i> there\n\n"
                       "2\n00:01:01,500 --> 00:01:03,000\nTalk\n");
    store::Episode episode;
    episode.ID = 12;
    episode.Description = "A *short* one";
    episode.ChaptersPath = "chapters/1_chapters.json";
    episode.TranscriptPath = "transcripts/1_transcript.srt";

    EXPECT_EQ(handler::EpisodeNotesHTML(episode), "<p>A <em>short</em> one</p>\n");
    const auto chapters = handler::EpisodeChapters(root_, episode);
    // Markers kept out of the table of contents are no chapters to show.
    ASSERT_EQ(chapters.size(), 2U);
    EXPECT_EQ(chapters[1].Start, 61.5);
    EXPECT_EQ(chapters[1].Title, "Talk");
    EXPECT_EQ(chapters[1].Link, "https://example.org/t");
    EXPECT_EQ(chapters[1].Image, "https://example.org/t.png");
    const auto cues = handler::EpisodeTranscriptCues(root_, episode);
    ASSERT_EQ(cues.size(), 2U);
    EXPECT_EQ(cues[0].Start, 1.0);
    EXPECT_EQ(cues[0].Text, "Hi there");
    EXPECT_EQ(handler::ChaptersURL("https://pods.example", episode),
              "https://pods.example/chapters/12.json");
    EXPECT_EQ(handler::TranscriptURL("https://pods.example", episode),
              "https://pods.example/transcripts/12.srt");
}

TEST_F(ListenerView, NothingWhereThereIsNothingToRead) {
    store::Episode episode;
    EXPECT_TRUE(handler::EpisodeChapters(root_, episode).empty());
    EXPECT_TRUE(handler::EpisodeTranscriptCues(root_, episode).empty());
    EXPECT_EQ(handler::ChaptersURL("https://pods.example", episode), "");
    // A path out of the tree, or a file gone, reads as none.
    episode.ChaptersPath = "../outside.json";
    episode.TranscriptPath = "transcripts/gone.vtt";
    EXPECT_TRUE(handler::EpisodeChapters(root_, episode).empty());
    EXPECT_TRUE(handler::EpisodeTranscriptCues(root_, episode).empty());
}

} // namespace
