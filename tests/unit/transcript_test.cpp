// Transcripts as uploaded: WebVTT and SRT recognised, checked and read.
#include "handler/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using handler::ParseTranscript;
using handler::TranscriptFormat;

// The input packs in what uploaded files may carry: a byte order mark, CRLF line ends, text after
// WEBVTT, a header line, a note and a cue identifier. None of these may become a cue, so exactly
// two remain.
TEST(Transcript, WebVTTCuesAreReadWithoutTheirMarkup) {
    const auto read = ParseTranscript("\xEF\xBB\xBFWEBVTT - episode 1\r\nKind: captions\r\n\r\n"
                                      "NOTE made by hand\r\n\r\n"
                                      "intro\r\n00:00.000 --> 00:04.500 align:start\r\n"
                                      "<v Ann>Hello &amp; welcome</v>\r\n\r\n"
                                      "01:00:01.250 --> 01:00:03.000\r\nTwo\r\nlines\r\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->Format, TranscriptFormat::WebVTT);
    ASSERT_EQ(read->Cues.size(), 2U);
    EXPECT_EQ(read->Cues[0].Start, 0.0);
    EXPECT_EQ(read->Cues[0].End, 4.5);
    EXPECT_EQ(read->Cues[0].Text, "Hello & welcome");
    // 01:00:01.250 is 3600 + 1 + 0.25 seconds. The first cue's times leave out the hours, so both
    // forms of time are covered.
    EXPECT_EQ(read->Cues[1].Start, 3601.25);
    EXPECT_EQ(read->Cues[1].Text, "Two\nlines");
}

TEST(Transcript, SRTCuesAreRead) {
    const auto read = ParseTranscript("1\n00:00:01,000 --> 00:00:02,000\n<i>Hi</i>\n\n"
                                      "2\n00:00:02,000 --> 00:00:05,120\nThere\n");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->Format, TranscriptFormat::SRT);
    ASSERT_EQ(read->Cues.size(), 2U);
    EXPECT_EQ(read->Cues[0].Text, "Hi");
    EXPECT_EQ(read->Cues[1].Start, 2.0);
    // 5.12 has no exact binary form, so this exact comparison holds only if the parser arrives at
    // the same double as the literal.
    EXPECT_EQ(read->Cues[1].End, 5.12);
}

TEST(Transcript, RefusedWithTheReason) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "The transcript is empty."},
        {"WEBVTT\n\nNOTE only a note\n", "The transcript has no cues."},
        {"WEBVTT\n\n00:01.000 --> 00:00.500\nbackwards", "Cue 1 (line 3) ends before it starts."},
        {"WEBVTT\n\n00:05.000 --> 00:06.000\na\n\n00:01.000 --> 00:02.000\nb",
         "Cue 2 (line 6) starts before the cue before it."},
        {"WEBVTT\n\n00:01,000 --> 00:02.000\ncomma",
         "Cue 1 (line 3) has a time that is not hh:mm:ss.ttt."},
        {"WEBVTT\n\n00:61.000 --> 00:62.000\nseconds",
         "Cue 1 (line 3) has a time that is not hh:mm:ss.ttt."},
        {"WEBVTT\n\nfree text\n", "Line 3 is neither a cue nor a note."},
        {"WEBVTT\n\nid\nno arrow here\n", "Cue 1 (line 4) has no \"-->\" between its times."},
        {"1\n00:00:01.000 --> 00:00:02.000\nperiod",
         "Cue 1 (line 2) has a time that is not hh:mm:ss,ttt."},
        {"Hello there\nthis is prose", "Line 1 should be a cue's number followed by its times."},
        {"1\n00:00:01,000 --> 00:00:02,000\n2\n00:00:03,000 --> 00:00:04,000\n",
         "Line 4 holds \"-->\" inside a cue's text."},
    };
    // The whole message is compared, so a change of wording in the parser has to be made here too.
    // The assertion comes first because error() may be read only from a refused result.
    for (const auto& [text, reason] : cases) {
        const auto read = ParseTranscript(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), reason) << text;
    }
}

} // namespace
