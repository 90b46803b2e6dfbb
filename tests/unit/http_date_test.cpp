/*
 * Checks that HTTP dates are read in their three permitted forms, written in one, and rejected
 * when malformed.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(HTTPTime, ParsesAllThreeFormsAndFormatsFixdate) {
    constexpr std::int64_t kWant = 784111777; // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(http::ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT"), kWant);
    // The two-digit year 94 is read as 1994, and the next form pads a one-digit day with a space.
    EXPECT_EQ(http::ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), kWant);
    EXPECT_EQ(http::ParseHTTPTime("Sun Nov  6 08:49:37 1994"), kWant);
    EXPECT_EQ(http::FormatHTTPTime(kWant), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(http::FormatHTTPTime(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // File times beyond the four-digit years: the nearest date there is, and
    // no arithmetic overflow on the way.
    EXPECT_EQ(http::FormatHTTPTime(INT64_MAX), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(http::FormatHTTPTime(INT64_MIN), "Sat, 01 Jan 0000 00:00:00 GMT");
    EXPECT_EQ(http::ParseHTTPTime("Tue, 29 Feb 2028 23:59:59 GMT"), 1835481599);

    // Apart from the first two, each string departs from the valid date in one respect, such as
    // the zone, trailing text, a day February lacks, hour 25, or a one-digit day.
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

} // namespace
