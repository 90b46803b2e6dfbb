// Chapters: JSON chapters files read and checked, the typed times, and the
// file written back.
#include "handler/chapters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using handler::Chapter;
using handler::ParseChaptersFile;

TEST(Chapters, PodcastIndexFileIsReadAndWrittenBack) {
    // The second argument is the episode's length in seconds. All three starts (0, 83.5 and 120)
    // lie inside the 600 given here, so this call tests the reading of fields and not the limits.
    const auto read = ParseChaptersFile(
        R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Intro"},)"
        R"({"startTime":83.5,"title":"News","url":"https://example.org/n","img":"https://example.org/n.png"},)"
        R"({"startTime":120,"title":"Ad","toc":false,"endTime":150}]})",
        600);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 3U);
    // 83.5 has an exact binary form, so comparing the doubles for equality holds without a
    // tolerance.
    EXPECT_EQ((*read)[1].StartTime, 83.5);
    EXPECT_EQ((*read)[1].URL, "https://example.org/n");
    EXPECT_FALSE((*read)[2].TOC);
    // The result is compared byte for byte, so key order and number form count too: 83.5 comes
    // back as 8.35E1, the end time 150 as 1.5E2, and "endTime" moves ahead of "toc". The first two
    // chapters get no "toc" key, as only the third is set to false.
    EXPECT_EQ(
        handler::WriteChaptersFile(*read),
        R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Intro"},)"
        R"({"startTime":8.35E1,"title":"News","url":"https://example.org/n","img":"https://example.org/n.png"},)"
        R"({"startTime":120,"title":"Ad","endTime":1.5E2,"toc":false}]})");
}

TEST(Chapters, RefusedFilesSayWhy) {
    // Chapters are counted from 1 in the messages. Starts must strictly increase, so a second
    // chapter at 0 is refused just like one that goes back from 10 to 5. A start of 700 is 11
    // minutes and 40 seconds, past the 600 seconds (10:00) passed below.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{", "The chapters file is not JSON"},
        {R"({"version":"1.2.0"})", "The chapters file has no \"chapters\" list."},
        {R"({"chapters":[{"startTime":0,"title":" "}]})", "Chapter 1 has no title."},
        {R"({"chapters":[{"title":"x"}]})", "Chapter 1 has no \"startTime\" in seconds."},
        {R"({"chapters":[{"startTime":"0","title":"x"}]})",
         "Chapter 1 has no \"startTime\" in seconds."},
        {R"({"chapters":[{"startTime":10,"title":"a"},{"startTime":5,"title":"b"}]})",
         "Chapter 2 must start after chapter 1 (at 0:10)."},
        {R"({"chapters":[{"startTime":0,"title":"a"},{"startTime":0,"title":"b"}]})",
         "Chapter 2 must start after chapter 1 (at 0:00)."},
        {R"({"chapters":[{"startTime":700,"title":"late"}]})",
         "Chapter 1 starts at 11:40, after the episode ends (10:00)."},
        {R"({"chapters":[{"startTime":-1,"title":"early"}]})",
         "Chapter 1 starts before the episode does."},
        {R"j({"chapters":[{"startTime":1,"title":"a","url":"javascript:alert(1)"}]})j",
         "Chapter 1 has a link that is not an http or https address."},
        {R"({"chapters":[{"startTime":1,"title":"a","img":"file:///etc/passwd"}]})",
         "Chapter 1 has an image that is not an http or https address."},
        {R"({"chapters":[{"startTime":1,"title":7}]})",
         "Chapter 1 has a \"title\", \"url\" or \"img\" that is no text."},
    };
    for (const auto& [json, reason] : cases) {
        const auto read = ParseChaptersFile(json, 600);
        ASSERT_FALSE(read) << json;
        // Only the beginning is compared, which lets a message go on after the listed words, as
        // the one for broken JSON may.
        EXPECT_TRUE(read.error().starts_with(reason)) << json << ": " << read.error();
    }
}

TEST(Chapters, TypedTimes) {
    // An empty optional means the text is refused. "1:02:03" is 3600 + 120 + 3 = 3723. The leading
    // field may pass 59, so "90:00" is 5400, but a later one may not ("1:60") and needs two digits
    // ("1:2").
    const std::pair<std::string_view, std::optional<double>> cases[] = {
        {"83", 83},
        {"1:23", 83},
        {"1:02:03", 3723},
        {" 0:05.5 ", 5.5},
        {"1:60", {}},
        {"1:2", {}},
        {"", {}},
        {"a:00", {}},
        {"-5", {}},
        {"1:00:00:00", {}},
        {"1.", {}},
        {"90:00", 5400},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(handler::ParseChapterTime(text), seconds) << text;
    }
    EXPECT_EQ(handler::FormatChapterTime(83), "1:23");
    // 3723.25 less one hour leaves 123.25, which is 2 minutes and 3.25 seconds. Minutes and
    // seconds are padded to two digits after an hour, and the fraction is kept.
    EXPECT_EQ(handler::FormatChapterTime(3723.25), "1:02:03.25");
}

} // namespace
