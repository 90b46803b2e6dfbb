// Chapters an audio file carries, read by the probe helper (this test program
// run again): an MP3's ID3v2 "CHAP" frames and an M4A's chapter track.
#include "../samples/media_samples.hpp"
#include "handler/audio_facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using samples::SampleChapter;

http::FormFile uploaded(const std::string& bytes) {
    http::FormFile file;
    file.filename = "episode";
    file.append_memory(bytes);
    return file;
}

// What the editor would show: start, title and link of each.
std::vector<std::string> described(const std::vector<handler::Chapter>& chapters) {
    std::vector<std::string> out;
    for (const handler::Chapter& chapter : chapters) {
        out.push_back(handler::FormatChapterTime(chapter.StartTime) + " " + chapter.Title +
                      (chapter.URL.empty() ? "" : " " + chapter.URL));
    }
    return out;
}

TEST(AudioChapters, EachSourceGivesItsChaptersInOrder) {
    const std::vector<SampleChapter> chapters = {
        {0, "Intro", ""}, {90500, "News", "https://example.org/news"}, {300000, "", ""}};

    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> expected;
    };

    // Frames may come in any order; the list is by time.
    const std::vector<SampleChapter> shuffled = {chapters[2], chapters[0], chapters[1]};
    const Case cases[] = {
        {"MP3 with CHAP frames",
         samples::Mp3WithChapters(600, chapters),
         {"0:00 Intro", "1:30.5 News https://example.org/news", "5:00 Chapter 3"}},
        {"MP3 with CHAP frames out of order",
         samples::Mp3WithChapters(600, shuffled),
         {"0:00 Intro", "1:30.5 News https://example.org/news", "5:00 Chapter 3"}},
        // The chapter track carries titles only.
        {"M4A with a chapter track",
         samples::M4aWithChapters(600, chapters),
         {"0:00 Intro", "1:30.5 News", "5:00 Chapter 3"}},
        {"MP3 without chapters", samples::Mp3(60), {}},
        {"M4A without chapters", samples::M4a(60), {}},
        {"not audio", "hello", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(described(handler::ProbeAudioChapters(uploaded(c.bytes), 600)), c.expected)
            << c.name;
    }
}

TEST(AudioChapters, ChaptersThatAreNoListAreLeftOutAndTheAudioIsKept) {
    // Two at one time, and one past the end of a ten-minute episode.
    const std::string twice = samples::Mp3WithChapters(600, {{0, "A", ""}, {0, "B", ""}});
    const std::string late = samples::Mp3WithChapters(600, {{0, "A", ""}, {700000, "B", ""}});
    EXPECT_TRUE(handler::ProbeAudioChapters(uploaded(twice), 600).empty());
    EXPECT_TRUE(handler::ProbeAudioChapters(uploaded(late), 600).empty());
    const auto facts = handler::ProbeAudio(uploaded(late));
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->duration, 600);
}

} // namespace
