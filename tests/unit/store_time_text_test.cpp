/*
 * Checks the text form in which times are stored, by writing Time values as text, reading text
 * back, and breaking a Time down into calendar fields. Most tests are tables of cases run through
 * one loop, with expected values worked out from a fixed instant, so they depend on neither the
 * machine's clock nor its zone. The round-trip tests join writer and reader: a value is written,
 * read back and compared by instant. Only the clock tests call Now, so they check ranges and
 * agreement between values instead of exact text.
 */
#include "store/time_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using store::Civil;
using store::FormatTimeText;
using store::ParseTimeText;
using store::Time;

// Unix seconds of 2026-07-08 09:30:00 UTC, the instant most cases below name.
constexpr std::int64_t kJuly8 = 1783503000;

// Builds a Time with a chosen offset and no monotonic part. The seconds stay Unix seconds in UTC;
// the offset only moves the clock reading, so kJuly8 with -7 * 3600 is still the same instant but
// is written as 02:30.
Time zoned(std::int64_t seconds, std::int32_t nanos, std::int32_t offset, std::string zone) {
    return Time{seconds, nanos, offset, std::move(zone), std::nullopt};
}

struct WriteCase {
    Time time;
    std::string_view text;
};

TEST(TimeTextWrite, WritesTheStoredForm) {
    const std::vector<WriteCase> cases = {
        {store::Utc(kJuly8), "2026-07-08 09:30:00 +0000 UTC"},
        // Trailing zeros of the fraction are dropped, down to a single digit.
        {store::Utc(kJuly8, 500'000'000), "2026-07-08 09:30:00.5 +0000 UTC"},
        {store::Utc(kJuly8, 123'456'789), "2026-07-08 09:30:00.123456789 +0000 UTC"},
        {store::Utc(kJuly8, 1), "2026-07-08 09:30:00.000000001 +0000 UTC"},
        // The clock reading is shown in the value's own offset.
        {zoned(kJuly8, 0, -7 * 3600, "PDT"), "2026-07-08 02:30:00 -0700 PDT"},
        {zoned(kJuly8, 0, 2 * 3600, "CEST"), "2026-07-08 11:30:00 +0200 CEST"},
        // A zone without an abbreviation repeats its offset.
        {zoned(kJuly8, 0, 5 * 3600 + 1800, ""), "2026-07-08 15:00:00 +0530 +0530"},
        {zoned(kJuly8, 0, -3 * 3600, "-03"), "2026-07-08 06:30:00 -0300 -03"},
        // Crossing midnight backwards changes the date as well.
        {zoned(1783468800, 0, -3600, ""), "2026-07-07 23:00:00 -0100 -0100"},
        {store::Utc(0), "1970-01-01 00:00:00 +0000 UTC"},
        {store::Utc(951782400), "2000-02-29 00:00:00 +0000 UTC"},
    };
    for (const WriteCase& c : cases) {
        EXPECT_EQ(FormatTimeText(c.time), c.text);
    }
}

TEST(TimeTextWrite, MonotonicPartHasSignAndNineDecimals) {
    Time time = store::Utc(kJuly8);
    time.monotonic_ns = 12'345'678'901;
    EXPECT_EQ(FormatTimeText(time), "2026-07-08 09:30:00 +0000 UTC m=+12.345678901");
    // Zero is a value, not an absence: the part is written whenever the optional holds something,
    // and zero takes the plus sign.
    time.monotonic_ns = 0;
    EXPECT_EQ(FormatTimeText(time), "2026-07-08 09:30:00 +0000 UTC m=+0.000000000");
    // The sign belongs to the whole count, so -1,500,000,000 ns is minus one and a half seconds,
    // written -1.500000000.
    time.monotonic_ns = -1'500'000'000;
    EXPECT_EQ(FormatTimeText(time), "2026-07-08 09:30:00 +0000 UTC m=-1.500000000");
}

// A zone text with a space in it would make the stored text unreadable.
TEST(TimeTextWrite, UnwritableZoneFallsBackToTheOffset) {
    // The result has the same shape as for an empty zone: the offset 3600 becomes +0100 and is
    // repeated in the zone's place.
    EXPECT_EQ(FormatTimeText(zoned(kJuly8, 0, 3600, "Central European")),
              "2026-07-08 10:30:00 +0100 +0100");
}

// The fields a reading must yield. An empty zone is an expected value too: it stands for a time
// whose text gave an offset but no abbreviation.
struct ReadCase {
    std::string_view text;
    std::int64_t seconds;
    std::int32_t nanos;
    std::int32_t offset;
    std::string_view zone;
};

TEST(TimeTextRead, ReadsTheWrittenForm) {
    // The instant is the clock reading minus the offset: 02:30 at -0700 is 02:30 + 7 h = 09:30
    // UTC, which is kJuly8. Fraction digits count by place, so .25 is 250,000,000 ns, not 25. The
    // zone -03 is kept because it differs from the offset text -0300, while +0530 after +0530
    // becomes empty.
    const std::vector<ReadCase> cases = {
        {"2026-07-08 09:30:00 +0000 UTC", kJuly8, 0, 0, "UTC"},
        {"2026-07-08 09:30:00.5 +0000 UTC", kJuly8, 500'000'000, 0, "UTC"},
        {"2026-07-08 09:30:00.123456789 +0000 UTC", kJuly8, 123'456'789, 0, "UTC"},
        {"2026-07-08 02:30:00 -0700 PDT", kJuly8, 0, -7 * 3600, "PDT"},
        {"2026-07-08 11:30:00.25 +0200 CEST", kJuly8, 250'000'000, 7200, "CEST"},
        // The repeated offset means the zone had no abbreviation.
        {"2026-07-08 15:00:00 +0530 +0530", kJuly8, 0, 19800, ""},
        {"2026-07-08 06:30:00 -0300 -03", kJuly8, 0, -10800, "-03"},
        // The monotonic part is ignored, whatever it holds.
        {"2026-07-08 09:30:00.5 +0000 UTC m=+12.345678901", kJuly8, 500'000'000, 0, "UTC"},
        {"2026-07-08 11:30:00 +0200 CEST m=-0.000000001", kJuly8, 0, 7200, "CEST"},
        {"2026-07-08 09:30:00 +0000 UTC m=junk", kJuly8, 0, 0, "UTC"},
        {"  2026-07-08 09:30:00 +0000 UTC\n", kJuly8, 0, 0, "UTC"},
    };
    for (const ReadCase& c : cases) {
        const std::optional<Time> time = ParseTimeText(c.text);
        // Must be an ASSERT: it leaves the test when nothing was read, before the lines below
        // dereference the optional.
        ASSERT_TRUE(time.has_value()) << c.text;
        EXPECT_EQ(time->seconds, c.seconds) << c.text;
        EXPECT_EQ(time->nanos, c.nanos) << c.text;
        EXPECT_EQ(time->offset, c.offset) << c.text;
        EXPECT_EQ(time->zone, c.zone) << c.text;
        EXPECT_FALSE(time->monotonic_ns.has_value()) << c.text;
    }
}

TEST(TimeTextRead, ReadsTheFormsOtherToolsWrite) {
    // These forms carry no abbreviation, so a nonzero offset leaves the zone empty. The bare date
    // is kJuly8 less 9 h 30 min, 1783503000 - 34200 = 1783468800. The last two cases are the ends
    // of the four-digit years.
    const std::vector<ReadCase> cases = {
        // 1 and 2: an offset with a colon; a zero offset is UTC.
        {"2026-07-08 11:30:00+02:00", kJuly8, 0, 7200, ""},
        {"2026-07-08 09:30:00.75+00:00", kJuly8, 750'000'000, 0, "UTC"},
        {"2026-07-08T02:30:00-07:00", kJuly8, 0, -25200, ""},
        {"2026-07-08T02:30:00.000000001-07:00", kJuly8, 1, -25200, ""},
        // 3 and 4: no offset, read as UTC; the engine's CURRENT_TIMESTAMP is form 3.
        {"2026-07-08 09:30:00", kJuly8, 0, 0, "UTC"},
        {"2026-07-08 09:30:00.1", kJuly8, 100'000'000, 0, "UTC"},
        {"2026-07-08T09:30:00", kJuly8, 0, 0, "UTC"},
        {"2026-07-08T09:30:00Z", kJuly8, 0, 0, "UTC"},
        {"2026-07-08T09:30:00.123Z", kJuly8, 123'000'000, 0, "UTC"},
        // 5 and 6: minutes only.
        {"2026-07-08 09:30", kJuly8, 0, 0, "UTC"},
        {"2026-07-08T09:30", kJuly8, 0, 0, "UTC"},
        {"2026-07-08T09:30Z", kJuly8, 0, 0, "UTC"},
        // 7: a date alone is midnight UTC.
        {"2026-07-08", kJuly8 - 9 * 3600 - 1800, 0, 0, "UTC"},
        {"2024-02-29", 1709164800, 0, 0, "UTC"},
        {"0000-01-01", -62167219200, 0, 0, "UTC"},
        {"9999-12-31 23:59:59", 253402300799, 0, 0, "UTC"},
    };
    for (const ReadCase& c : cases) {
        const std::optional<Time> time = ParseTimeText(c.text);
        ASSERT_TRUE(time.has_value()) << c.text;
        EXPECT_EQ(time->seconds, c.seconds) << c.text;
        EXPECT_EQ(time->nanos, c.nanos) << c.text;
        EXPECT_EQ(time->offset, c.offset) << c.text;
        EXPECT_EQ(time->zone, c.zone) << c.text;
    }
}

TEST(TimeTextRead, RejectsJunkAndInvalidDates) {
    // Most entries are one slip away from a form that is accepted, so each pins down a single
    // rule. Hour 24 and second 60 are refused, not carried over into the next day or minute. The
    // last entry has full-width digits, which are not ASCII digits.
    const std::vector<std::string_view> cases = {
        "",
        "   ",
        "tomorrow",
        "m=+1.000000000",
        "2026-07-08 09:30:00 +0000",       // the written form always names its zone
        "2026-07-08 09:30:00 +0000 UTC x", // trailing junk after the zone
        "2026-07-08 09:30:00 +00:00 UTC",
        "2026-07-08 09:30:00  +0000 UTC",
        "2026-07-08 09:30:00. +0000 UTC",
        "2026-07-08 09:30:00.1234567891 +0000 UTC", // ten fraction digits
        "2026-07-08 09:30:00+0200",                 // the other forms want a colon
        "2026-07-08 09:30:00+24:00",
        "2026-07-08 09:30:00+02:60",
        "2026-07-08T09",
        "2026-07-08T09:30:00ZZ",
        "2026-07-08 09:30:00 UTC",
        "2026-7-8",
        "26-07-08",
        "+2026-07-08",
        "2026-07-08x",
        "2026/07/08",
        "2026-13-01",
        "2026-00-10",
        "2026-02-29", // not a leap year
        "1900-02-29", // a century, not a leap year
        "2026-04-31",
        "2026-07-00",
        "2026-07-08 24:00:00",
        "2026-07-08 09:60:00",
        "2026-07-08 09:30:60",
        "2026-07-08 -9:30:00",
        "２０２６-07-08",
    };
    for (const std::string_view text : cases) {
        EXPECT_FALSE(ParseTimeText(text).has_value()) << text;
    }
}

TEST(TimeTextRoundTrip, KeepsInstantAndOffset) {
    // The fractions differ in length once written: 10 ns needs eight digits, .00000001, and
    // 120,000,000 ns only two, .12. The instant -86401 is 23:59:59 UTC on 30 December 1969, shown
    // at -0930 as 14:29:59.
    const std::vector<Time> cases = {
        store::Utc(kJuly8),
        store::Utc(kJuly8, 10),
        zoned(kJuly8, 999'999'999, -7 * 3600, "PDT"),
        zoned(kJuly8, 120'000'000, 5 * 3600 + 2700, ""), // +0545
        zoned(-86401, 0, -9 * 3600 - 1800, ""),          // before 1970
        zoned(253402300799, 0, 0, "UTC"),
    };
    for (const Time& time : cases) {
        const std::string text = FormatTimeText(time);
        const std::optional<Time> read = ParseTimeText(text);
        ASSERT_TRUE(read.has_value()) << text;
        // Times with different offsets can be the same instant, so offset and zone need checks of
        // their own.
        EXPECT_TRUE(read->same_instant(time)) << text;
        EXPECT_EQ(read->offset, time.offset) << text;
        EXPECT_EQ(read->zone, time.zone) << text;
        // Writing the value again must give the same text, so a time read and stored repeatedly
        // does not drift.
        EXPECT_EQ(FormatTimeText(*read), text);
    }
}

// An offset with seconds can't be written; the text still names the same instant.
TEST(TimeTextRoundTrip, OffsetWithSecondsKeepsTheInstant) {
    // 561 seconds is 9 min 21 s, but the written offset has only hours and minutes. The clock
    // reading has to agree with the offset as written: 09:39:21 beside +0009 would read back 21
    // seconds late. Offset and zone are not compared here.
    const Time odd = zoned(kJuly8, 0, 561, "LMT");
    const std::optional<Time> read = ParseTimeText(FormatTimeText(odd));
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->same_instant(odd));
}

TEST(TimeTextClock, NowCarriesFractionZoneAndMonotonicPart) {
    const Time now = store::Now();
    ASSERT_TRUE(now.monotonic_ns.has_value());
    EXPECT_GE(*now.monotonic_ns, 0);
    EXPECT_GE(now.nanos, 0);
    EXPECT_LT(now.nanos, 1'000'000'000);
    const std::string text = FormatTimeText(now);
    EXPECT_NE(text.find(" m=+"), std::string::npos) << text;
    const std::optional<Time> read = ParseTimeText(text);
    ASSERT_TRUE(read.has_value()) << text;
    EXPECT_TRUE(read->same_instant(now)) << text;
    // Compared with the value's own offset, since the local zone differs between machines.
    EXPECT_EQ(read->offset, now.offset) << text;
    EXPECT_FALSE(read->monotonic_ns.has_value());
}

// A stuck clock, or one counting in a coarser unit than nanoseconds, fails:
// after a sleep of a millisecond the part has grown by at least a million.
TEST(TimeTextClock, MonotonicPartGrowsInNanoseconds) {
    const Time first = store::Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const Time second = store::Now();
    ASSERT_TRUE(first.monotonic_ns.has_value());
    ASSERT_TRUE(second.monotonic_ns.has_value());
    // The sleep lasts at least the time asked for but may run longer, so only a lower bound can be
    // tested.
    EXPECT_GE(*second.monotonic_ns - *first.monotonic_ns, 1'000'000);
}

TEST(TimeTextClock, UtcHasNoMonotonicPart) {
    const Time utc = store::Utc(kJuly8, 5);
    EXPECT_EQ(utc.offset, 0);
    EXPECT_EQ(utc.zone, "UTC");
    EXPECT_FALSE(utc.monotonic_ns.has_value());
}

// The expected fields run from year down to second, then the weekday, counted from Sunday as 0.
struct CivilCase {
    Time time;
    Civil civil;
};

TEST(TimeTextCivil, BrokenDownInTheValuesOwnOffset) {
    // At +14:45 the reading 09:30 becomes 24:15, which is 00:15 on the 9th, and the weekday moves
    // on to 4. The instant -1 needs division that rounds down: it is second 86399 of the day
    // before 1970, where rounding toward zero would pick 1 January.
    const std::vector<CivilCase> cases = {
        {store::Utc(kJuly8), {2026, 7, 8, 9, 30, 0, 3}}, // a Wednesday
        {zoned(kJuly8, 0, -10 * 3600, ""), {2026, 7, 7, 23, 30, 0, 2}},
        {zoned(kJuly8, 0, 14 * 3600 + 45 * 60, ""), {2026, 7, 9, 0, 15, 0, 4}},
        {store::Utc(0), {1970, 1, 1, 0, 0, 0, 4}},
        {store::Utc(-1), {1969, 12, 31, 23, 59, 59, 3}},
        {store::Utc(951782400), {2000, 2, 29, 0, 0, 0, 2}},
        {store::Utc(-62167219200), {0, 1, 1, 0, 0, 0, 6}},
    };
    for (const CivilCase& c : cases) {
        const Civil civil = store::ToCivil(c.time);
        const std::string label = FormatTimeText(c.time);
        EXPECT_EQ(civil.year, c.civil.year) << label;
        EXPECT_EQ(civil.month, c.civil.month) << label;
        EXPECT_EQ(civil.day, c.civil.day) << label;
        EXPECT_EQ(civil.hour, c.civil.hour) << label;
        EXPECT_EQ(civil.minute, c.civil.minute) << label;
        EXPECT_EQ(civil.second, c.civil.second) << label;
        EXPECT_EQ(civil.weekday, c.civil.weekday) << label;
    }
}

} // namespace
