// Time values with a zone offset, and their text form in the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

struct Time {
    std::int64_t seconds = 0; // since the Unix epoch
    std::int32_t nanos = 0;   // 0 to 999999999
    std::int32_t offset = 0;  // seconds east of UTC of the zone the time is shown in
    std::string zone;         // the zone's abbreviation ("UTC", "CEST"); empty when it has none
    // Nanoseconds since the process started, for times read off the clock.
    std::optional<std::int64_t> monotonic_ns;

    // The same instant, whatever the zone.
    [[nodiscard]] bool same_instant(const Time& other) const {
        return seconds == other.seconds && nanos == other.nanos;
    }
};

// The current time in the local zone, with its monotonic reading.
[[nodiscard]] Time Now();

// A time in UTC, with no monotonic reading.
[[nodiscard]] Time Utc(std::int64_t seconds, std::int32_t nanos = 0);

// "2026-07-08 09:30:00.5 +0000 UTC m=+12.345678901" (fraction and m= part only when present).
[[nodiscard]] std::string FormatTimeText(const Time& time);

// Reads the stored text in the written form or one of the fallback forms.
[[nodiscard]] std::optional<Time> ParseTimeText(std::string_view text);

// Broken-down civil time of `time` in its own offset.
struct Civil {
    int year, month, day, hour, minute, second, weekday; // month 1-12, weekday 0 = Sunday
};

[[nodiscard]] Civil ToCivil(const Time& time);

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
struct CivilDate {
    std::int64_t year;
    int month; // 1-12
    int day;
};

[[nodiscard]] std::int64_t DaysFromCivil(std::int64_t year, int month, int day);
[[nodiscard]] CivilDate CivilFromDays(std::int64_t days);
[[nodiscard]] bool IsLeapYear(std::int64_t year);
[[nodiscard]] int DaysInMonth(std::int64_t year, int month);

} // namespace store
