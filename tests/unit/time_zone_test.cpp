// The zone reader against the system's tz database (Debian's tzdata, which
// the project installs): offsets and abbreviations at instants, local times
// read back as instants across daylight-saving changes, the rule that
// covers the years past a file's table, and damaged files refused.
#include "handler/time_zone.hpp"

#include "store/time_text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using handler::LocalInstants;
using handler::TimeZone;
using handler::TimeZones;
using handler::ZoneRule;
using handler::ZoneState;

constexpr const char* kZoneInfo = "/usr/share/zoneinfo";

const TimeZones& zones() {
    static const TimeZones kLoaded = TimeZones::Load(kZoneInfo);
    return kLoaded;
}

const TimeZone& zone(const std::string& name) {
    const TimeZone* found = zones().Find(name);
    EXPECT_NE(found, nullptr) << name;
    return found != nullptr ? *found : zones().ZoneOr("UTC");
}

// A local date and time as seconds since 1970-01-01 00:00 in that zone.
std::int64_t local(std::int64_t year, int month, int day, int hour, int minute) {
    return store::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(TimeZone, TheClocksOfAZoneAtAnInstant) {
    struct Case {
        std::string zone;
        std::int64_t at;
        std::int32_t offset;
        std::string abbreviation;
        const char* why;
    };

    const std::vector<Case> cases = {
        {"Asia/Tokyo", 1783491840, 9 * 3600, "JST", "no daylight saving since 1951"},
        {"America/New_York", 1768478400, -5 * 3600, "EST", "winter"},
        {"America/New_York", 1783491840, -4 * 3600, "EDT", "summer"},
        {"America/New_York", 2540289600, -4 * 3600, "EDT", "2050: past the table, by its rule"},
        {"America/New_York", -3786825600, -17762, "LMT", "before the first change"},
        {"Australia/Sydney", 1768435200, 11 * 3600, "AEDT", "southern summer spans the new year"},
        {"Australia/Sydney", 1784073600, 10 * 3600, "AEST", "southern winter"},
        {"Asia/Kolkata", 1784073600, 19800, "IST", "a half-hour offset"},
        {"America/Sao_Paulo", 1784073600, -3 * 3600, "", "a zone with a number for a name"},
        {"UTC", 1784073600, 0, "UTC", "UTC is always there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + ": " + c.why);
        const ZoneState state = zone(c.zone).At(c.at);
        EXPECT_EQ(state.offset, c.offset);
        EXPECT_EQ(state.abbreviation, c.abbreviation);
    }
}

TEST(TimeZone, ALocalTimeNamesOneInstantNoneOrTwo) {
    using Kind = LocalInstants::Kind;

    struct Case {
        std::string zone;
        std::int64_t local;
        Kind kind;
        std::int64_t first;
        std::int64_t second;
        std::string before; // the abbreviations around the change
        std::string after;
    };

    const std::string ny = "America/New_York";
    const std::string sydney = "Australia/Sydney";
    const std::vector<Case> cases = {
        {"Asia/Tokyo", local(2026, 7, 8, 15, 24), Kind::Unique, 1783491840, 0, "JST", "JST"},
        {ny, local(2026, 7, 8, 2, 24), Kind::Unique, 1783491840, 0, "EDT", "EDT"},
        // The clocks go from 02:00 to 03:00 on 8 March 2026.
        {ny, local(2026, 3, 8, 2, 30), Kind::Missing, 0, 0, "EST", "EDT"},
        {ny, local(2026, 3, 8, 3, 0), Kind::Unique, 1772953200, 0, "EDT", "EDT"},
        {ny, local(2026, 3, 8, 1, 59), Kind::Unique, 1772953140, 0, "EST", "EST"},
        // And from 02:00 back to 01:00 on 1 November 2026.
        {ny, local(2026, 11, 1, 1, 30), Kind::Twice, 1793511000, 1793514600, "EDT", "EST"},
        // Past the file's table, by the zone's rule.
        {ny, local(2050, 3, 13, 2, 30), Kind::Missing, 0, 0, "EST", "EDT"},
        {ny, local(2050, 11, 6, 1, 30), Kind::Twice, 2551325400, 2551329000, "EDT", "EST"},
        // Southern: daylight saving ends in April, begins in October.
        {sydney, local(2026, 4, 5, 2, 30), Kind::Twice, 1775316600, 1775320200, "AEDT", "AEST"},
        {sydney, local(2026, 10, 4, 2, 30), Kind::Missing, 0, 0, "AEST", "AEDT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + " " + std::to_string(c.local));
        const LocalInstants read = zone(c.zone).FromLocal(c.local);
        EXPECT_EQ(read.kind, c.kind);
        if (c.kind != Kind::Missing) {
            EXPECT_EQ(read.first, c.first);
        }
        if (c.kind == Kind::Twice) {
            EXPECT_EQ(read.second, c.second);
        }
        EXPECT_EQ(read.before.abbreviation, c.before);
        EXPECT_EQ(read.after.abbreviation, c.after);
    }
}

// Every instant of a year, read back from its local time in every zone,
// is the instant itself or, where the clocks repeat, one of the two.
TEST(TimeZone, EveryZoneReadsItsOwnLocalTimesBack) {
    for (const std::string& name : zones().Names()) {
        const TimeZone& z = zone(name);
        for (std::int64_t at = 1767225600; at < 1767225600 + 366 * 86400; at += 6 * 3600 + 60) {
            const LocalInstants read = z.FromLocal(at + z.At(at).offset);
            ASSERT_NE(read.kind, LocalInstants::Kind::Missing) << name << " " << at;
            EXPECT_TRUE(read.first == at || read.second == at) << name << " " << at;
        }
    }
}

TEST(ZoneRule, TheRulesOfThePosixForm) {
    struct Case {
        const char* text;
        bool reads;
        std::int64_t at;     // when it reads: an instant
        std::int32_t offset; // and the offset then
        const char* abbreviation;
    };

    const std::vector<Case> cases = {
        {"EST5EDT,M3.2.0,M11.1.0", true, 1783491840, -4 * 3600, "EDT"},
        {"EST5EDT,M3.2.0,M11.1.0", true, 1768478400, -5 * 3600, "EST"},
        {"<+09>-9", true, 1783491840, 9 * 3600, ""},
        {"JST-9", true, 1783491840, 9 * 3600, "JST"},
        {"<+0530>-5:30", true, 0, 19800, ""},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", true, 1768435200, 11 * 3600, "AEDT"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", true, 1784073600, 10 * 3600, "AEST"},
        // Daylight time all year, written as a change at the year's ends.
        {"EST5EDT,0/0,J365/25", true, 1768478400, -4 * 3600, "EDT"},
        // A change after midnight of the next day (hours beyond 24).
        {"<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", true, 1784073600, -2 * 3600, ""},
        {"", false, 0, 0, ""},
        {"EST", false, 0, 0, ""},
        {"ES5", false, 0, 0, ""},
        {"EST5EDT,M3.2.0", false, 0, 0, ""},
        {"EST5EDT,M13.2.0,M11.1.0", false, 0, 0, ""},
        {"EST5EDT,M3.6.0,M11.1.0", false, 0, 0, ""},
        {"EST5EDT,M3.2.0,M11.1.0x", false, 0, 0, ""},
        {"<+09-9", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto rule = ZoneRule::Parse(c.text);
        ASSERT_EQ(rule.has_value(), c.reads);
        if (c.reads) {
            EXPECT_EQ(rule->At(c.at).offset, c.offset);
            EXPECT_EQ(rule->At(c.at).abbreviation, c.abbreviation);
        }
    }
}

// A damaged file is refused with a reason, never read past its end.
TEST(TimeZone, ACutOrForeignFileIsRefused) {
    const std::string whole = fileBytes(std::string(kZoneInfo) + "/America/New_York");
    ASSERT_GT(whole.size(), 1000u);
    ASSERT_TRUE(TimeZone::FromTZif("America/New_York", whole).has_value());
    for (const std::size_t length : {std::size_t{0},
                                     std::size_t{4},
                                     std::size_t{43},
                                     std::size_t{44},
                                     std::size_t{100},
                                     whole.size() / 2,
                                     whole.size() - 1}) {
        SCOPED_TRACE(length);
        EXPECT_FALSE(TimeZone::FromTZif("cut", whole.substr(0, length)).has_value());
    }
    std::string foreign = whole;
    foreign[0] = 'X';
    EXPECT_FALSE(TimeZone::FromTZif("foreign", foreign).has_value());
}

TEST(TimeZones, TheListNamesTheZonesOfTheTablesAndUTC) {
    const std::vector<std::string>& names = zones().Names();
    EXPECT_TRUE(std::ranges::is_sorted(names));
    for (const char* name : {"UTC", "Asia/Tokyo", "America/New_York", "Europe/Berlin"}) {
        EXPECT_NE(zones().Find(name), nullptr) << name;
    }
    // Names come from the tables, never from the request's text.
    for (const char* name : {"", "../../etc/passwd", "/etc/localtime", "posixrules", "Mars/Base"}) {
        EXPECT_EQ(zones().Find(name), nullptr) << name;
        EXPECT_EQ(zones().ZoneOr(name).Name(), "UTC") << name;
    }
    // Without a tz database, UTC alone.
    const TimeZones none = TimeZones::Load("/nonexistent-zoneinfo");
    EXPECT_EQ(none.Names(), std::vector<std::string>{"UTC"});
}

TEST(TimeZone, AnInstantShownInAZoneKeepsItsInstant) {
    const store::Time stored = store::Utc(1783491840, 5);
    const store::Time shown = handler::InZone(stored, zone("Asia/Tokyo"));
    EXPECT_TRUE(shown.same_instant(stored));
    EXPECT_EQ(shown.offset, 9 * 3600);
    EXPECT_EQ(shown.zone, "JST");
    const store::Civil civil = store::ToCivil(shown);
    EXPECT_EQ(civil.hour, 15);
    EXPECT_EQ(civil.minute, 24);
}

} // namespace
