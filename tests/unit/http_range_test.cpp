#include "http/range.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using http::ByteRange;
using http::Precondition;
using http::RangeError;

struct RangeCase {
    const char* header;
    std::uint64_t size;
    std::vector<ByteRange> want;
    std::optional<RangeError> error;
};

TEST(ParseRange, Table) {
    const std::vector<RangeCase> cases = {
        {"", 10, {}, {}},
        {"bytes=0-4", 10, {{0, 5}}, {}},
        {"bytes=5-", 10, {{5, 5}}, {}},
        {"bytes=-3", 10, {{7, 3}}, {}},
        // A suffix longer than the file means the whole file.
        {"bytes=-30", 10, {{0, 10}}, {}},
        // An end past the last byte is clipped, not refused.
        {"bytes=8-100", 10, {{8, 2}}, {}},
        {"bytes=0-0,-1", 10, {{0, 1}, {9, 1}}, {}},
        {"bytes= 0-1 , 4-5 ", 10, {{0, 2}, {4, 2}}, {}},
        {"bytes=0-1,,4-5", 10, {{0, 2}, {4, 2}}, {}},
        {"Bytes=0-1", 10, {{0, 2}}, {}},
        // Unsatisfiable ranges among good ones are dropped.
        {"bytes=20-30,0-1", 10, {{0, 2}}, {}},
        {"bytes=10-", 10, {}, RangeError::kNoOverlap},
        {"bytes=10-20", 10, {}, RangeError::kNoOverlap},
        {"bytes=-0", 10, {}, RangeError::kNoOverlap},
        {"bytes=0-", 0, {}, RangeError::kNoOverlap},
        {"bytes=0-1,10-20", 0, {}, RangeError::kNoOverlap},
        {"items=0-1", 10, {}, RangeError::kInvalid},
        {"bytes=1", 10, {}, RangeError::kInvalid},
        {"bytes=5-2", 10, {}, RangeError::kInvalid},
        {"bytes=-", 10, {}, RangeError::kInvalid},
        {"bytes=a-b", 10, {}, RangeError::kInvalid},
        {"bytes=+1-2", 10, {}, RangeError::kInvalid},
        {"bytes=--1", 10, {}, RangeError::kInvalid},
        // An overflowing number is unreadable rather than wrapped around.
        {"bytes=0-99999999999999999999999", 10, {}, RangeError::kInvalid},
        {"bytes=0-1,x", 10, {}, RangeError::kInvalid},
    };
    for (const auto& c : cases) {
        auto got = http::ParseRange(c.header, c.size);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.header;
            EXPECT_EQ(got.error(), *c.error) << c.header;
        } else {
            ASSERT_TRUE(got.has_value()) << c.header;
            EXPECT_EQ(*got, c.want) << c.header;
        }
    }
}

TEST(ParseRange, ErrorTextsAndContentRange) {
    EXPECT_EQ(http::RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
    EXPECT_EQ(http::RangeErrorText(RangeError::kInvalid), "invalid range");
    EXPECT_EQ(http::ContentRange({500, 500}, 1000), "bytes 500-999/1000");
}

TEST(HTTPTime, ParsesAllThreeFormsAndFormatsFixdate) {
    constexpr std::int64_t kWant = 784111777; // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(http::ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT"), kWant);
    EXPECT_EQ(http::ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), kWant);
    EXPECT_EQ(http::ParseHTTPTime("Sun Nov  6 08:49:37 1994"), kWant);
    EXPECT_EQ(http::FormatHTTPTime(kWant), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::FormatHTTPTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // File times beyond the four-digit years: the nearest date there is, and
    // no arithmetic overflow on the way.
    EXPECT_EQ(http::FormatHTTPTime(INT64_MAX), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(http::FormatHTTPTime(INT64_MIN), "Sat, 01 Jan 0000 00:00:00 GMT");
    EXPECT_EQ(http::ParseHTTPTime("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);

    for (const char* bad : {"",
                            "yesterday",
                            "Sun, 06 Nov 1994 08:49:37 PST",
                            "Sun, 06 Nov 1994 08:49:37 GMT trailing",
                            "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT",
                            "Sun, 6 Nov 1994 08:49:37 GMT"}) {
        EXPECT_EQ(http::ParseHTTPTime(bad), std::nullopt) << bad;
    }
}

struct ConditionCase {
    const char* name;
    const char* method;
    std::vector<std::pair<const char*, const char*>> headers;
    std::optional<std::int64_t> mtime;
    Precondition want;
    const char* want_range; // the Range still to honour
};

constexpr std::int64_t kMtime = 784111777;
constexpr const char* kAtMtime = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

TEST(CheckPreconditions, Table) {
    const std::vector<ConditionCase> cases = {
        {"no conditions", "GET", {}, kMtime, Precondition::kProceed, ""},
        {"not modified since",
         "GET",
         {{"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kNotModified,
         ""},
        {"later date",
         "HEAD",
         {{"If-Modified-Since", kAfter}},
         kMtime,
         Precondition::kNotModified,
         ""},
        {"modified since",
         "GET",
         {{"If-Modified-Since", kBefore}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"only for GET and HEAD",
         "POST",
         {{"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"unreadable date ignored",
         "GET",
         {{"If-Modified-Since", "soon"}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"no time known",
         "GET",
         {{"If-Modified-Since", kAtMtime}},
         std::nullopt,
         Precondition::kProceed,
         ""},
        {"If-None-Match wins over the date",
         "GET",
         {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-None-Match star",
         "GET",
         {{"If-None-Match", "*"}},
         kMtime,
         Precondition::kNotModified,
         ""},
        {"If-None-Match star on POST",
         "POST",
         {{"If-None-Match", "*"}},
         kMtime,
         Precondition::kPreconditionFailed,
         ""},
        {"unmodified since",
         "GET",
         {{"If-Unmodified-Since", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"modified after",
         "GET",
         {{"If-Unmodified-Since", kBefore}},
         kMtime,
         Precondition::kPreconditionFailed,
         ""},
        {"If-Unmodified-Since without a time",
         "GET",
         {{"If-Unmodified-Since", kBefore}},
         std::nullopt,
         Precondition::kProceed,
         ""},
        {"If-Match with a tag we never send",
         "GET",
         {{"If-Match", "\"abc\""}},
         kMtime,
         Precondition::kPreconditionFailed,
         ""},
        {"If-Match star",
         "GET",
         {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"range kept",
         "GET",
         {{"Range", "bytes=0-1"}},
         kMtime,
         Precondition::kProceed,
         "bytes=0-1"},
        {"range only for GET and HEAD",
         "POST",
         {{"Range", "bytes=0-1"}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range date equal",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kAtMtime}},
         kMtime,
         Precondition::kProceed,
         "bytes=0-1"},
        {"If-Range date later",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kAfter}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range date earlier",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kBefore}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range entity tag",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
         kMtime,
         Precondition::kProceed,
         ""},
        {"If-Range without a time",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Range", kAtMtime}},
         std::nullopt,
         Precondition::kProceed,
         ""},
        {"not modified beats the range",
         "GET",
         {{"Range", "bytes=0-1"}, {"If-Modified-Since", kAtMtime}},
         kMtime,
         Precondition::kNotModified,
         ""},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& [name, value] : c.headers) {
            headers.add(name, value);
        }
        auto got = http::CheckPreconditions(c.method, headers, c.mtime);
        EXPECT_EQ(got.outcome, c.want) << c.name;
        EXPECT_EQ(got.range, c.want_range) << c.name;
    }
}

TEST(NotModifiedSince, ComparesWholeSeconds) {
    http::Headers headers;
    headers.set("If-Modified-Since", kAtMtime);
    EXPECT_TRUE(http::NotModifiedSince("GET", headers, kMtime));
    EXPECT_FALSE(http::NotModifiedSince("GET", headers, kMtime + 1));
    EXPECT_FALSE(http::NotModifiedSince("DELETE", headers, kMtime));
    EXPECT_FALSE(http::NotModifiedSince("GET", http::Headers{}, kMtime));
}

} // namespace
