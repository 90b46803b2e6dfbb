/*
 * Converts between instants, counted in seconds and nanoseconds since 1970 with a zone offset and
 * name, and one line of text, doing the calendar arithmetic itself. For writing, ToCivil turns the
 * instant into local clock fields that FormatTimeText lays out. For reading, ParseTimeText tries
 * its own layout first and then a table of foreign ones; each attempt walks the text with a fresh
 * Cursor, collects Fields and hands them to toTime. The one piece of shared state is the monotonic
 * start reading, which Now subtracts so that its readings count from the start of the process.
 */
#include "store/time_text.hpp"

#include <array>
#include <charconv>
#include <ctime>
#include <utility>

#include <fmt/format.h>

namespace store {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr int kMaxFractionDigits = 9;

// Whole days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm:
// eras of 400 years starting on March 1st, so the leap day ends each era's year).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // January and February count as months 10 and 11 of the previous year, since the shifted year
    // starts in March.
    year -= month <= 2 ? 1 : 0;
    // Subtracting 399 makes the division round down for negative years: -1 gives era -1, so
    // year_of_era stays within 0..399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date becomes year 1969,
    // era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097 + 135080 is
    // exactly 719468, so the result is 0.
    return era * 146097 + day_of_era - 719468;
}

struct Date {
    std::int64_t year;
    int month;
    int day;
};

// Inverse of daysFromCivil: it finds the era, the year within it and then the month counted from
// March, with the same constants, so the two must change together.
Date civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
    const int day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    const int month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    // Shifted months 10 and 11 are January and February, which belong to the following calendar
    // year.
    return Date{year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must be 1 to 12, because it indexes the table without a check.
int lastDayOfMonth(std::int64_t year, int month) {
    constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// C++ division rounds toward zero, so one is taken off when there is a remainder and the signs
// differ: -1 / 86400 gives day -1, not day 0. Times before 1970 depend on this.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor) {
    const std::int64_t quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

// Keeps nanos within 0..999999999 by carrying whole seconds, so equal instants compare equal.
void normalise(std::int64_t& seconds, std::int64_t& nanos) {
    // With 0 seconds and -1 nanos the carry is -1, leaving -1 seconds and 999999999 nanos.
    const std::int64_t carry = floorDiv(nanos, kNanosPerSecond);
    seconds += carry;
    nanos -= carry * kNanosPerSecond;
}

// Characters a zone abbreviation may hold in the text: it must stay one word for the reader.
bool isZoneChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '_';
}

bool isZoneToken(std::string_view token) {
    if (token.empty()) {
        return false;
    }
    for (const char c : token) {
        if (!isZoneChar(c)) {
            return false;
        }
    }
    return true;
}

// The text only carries whole minutes within a day; anything else would read back as a
// different instant, so such an offset is written (and the clock shown) in the nearest form.
std::int32_t writableOffset(std::int32_t offset) {
    // The division drops odd seconds toward zero: 1172 becomes 19 minutes, so 1140 is returned.
    // The limit below matches readOffset, which takes at most 23 hours and 59 minutes.
    const std::int32_t minutes = offset / 60;
    if (minutes <= -24 * 60 || minutes >= 24 * 60) {
        return 0;
    }
    return minutes * 60;
}

// Splits the magnitude rather than the signed value, so the sign appears once: -12600 gives
// "-0330". readWrittenForm compares against this text, so it has to match what was written.
std::string offsetText(std::int32_t offset) {
    const char sign = offset < 0 ? '-' : '+';
    const std::int32_t magnitude = offset < 0 ? -offset : offset;
    return fmt::format("{}{:02}{:02}", sign, magnitude / 3600, magnitude % 3600 / 60);
}

std::string fractionText(std::int64_t nanos) {
    // Without this exit, zero would lose all nine digits and leave a lone dot, which readFraction
    // refuses.
    if (nanos == 0) {
        return {};
    }
    // Padding to nine digits first keeps the leading zeros that carry the value: 5000000 becomes
    // "005000000" and then ".005".
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    return "." + digits;
}

std::string monotonicText(std::int64_t nanos) {
    const char sign = nanos < 0 ? '-' : '+';
    // Unsigned so that the most negative reading has a magnitude too.
    const std::uint64_t magnitude =
        nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    return fmt::format(" m={}{}.{:09}",
                       sign,
                       magnitude / static_cast<std::uint64_t>(kNanosPerSecond),
                       magnitude % static_cast<std::uint64_t>(kNanosPerSecond));
}

std::int64_t monotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

// The first reading, taken while the program starts (below), so "m=" counts from about the
// start of the process even if some other start-up code asks for the time first.
std::int64_t processStart() {
    // A function-local static is set once, on the first call, even if several threads arrive
    // together; later calls return the same reading.
    static const std::int64_t start = monotonicNanos();
    return start;
}

// The value itself is not read; initialising it is what makes processStart take its reading at
// start-up.
[[maybe_unused]] const std::int64_t kStartReading = processStart();

// Reads a text piece by piece; every read either consumes what it matched or fails.
class Cursor {
public:
    // Holds only a view, so the characters must outlive the cursor and any view taken from it.
    explicit Cursor(std::string_view text)
        : rest_(text) {}

    [[nodiscard]] bool Done() const { return rest_.empty(); }

    bool Literal(char c) {
        if (rest_.empty() || rest_.front() != c) {
            return false;
        }
        rest_.remove_prefix(1);
        return true;
    }

    // Exactly `count` decimal digits.
    bool Digits(std::size_t count, int& value) {
        if (rest_.size() < count) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (rest_[i] < '0' || rest_[i] > '9') {
                return false;
            }
        }
        // The result needs no check: the loop has proved that all characters are digits, and
        // callers ask for at most nine, so the value fits an int.
        std::from_chars(rest_.data(), rest_.data() + count, value);
        rest_.remove_prefix(count);
        return true;
    }

    // Counts the digits that follow, without consuming them.
    [[nodiscard]] std::size_t DigitRun() const {
        std::size_t count = 0;
        while (count < rest_.size() && rest_[count] >= '0' && rest_[count] <= '9') {
            ++count;
        }
        return count;
    }

    std::string_view TakeRest() {
        const std::string_view rest = rest_;
        rest_ = {};
        return rest;
    }

private:
    std::string_view rest_;
};

// The defaults stand for parts a form leaves out: a date alone means midnight at offset 0.
struct Fields {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int64_t nanos = 0;
    std::int32_t offset = 0;
};

// The order of the tests matters: the month is checked before lastDayOfMonth uses it as an index.
// Days are checked against the actual month, so 2026-02-30 is refused.
bool readDate(Cursor& in, Fields& fields) {
    return in.Digits(4, fields.year) && in.Literal('-') && in.Digits(2, fields.month) &&
           in.Literal('-') && in.Digits(2, fields.day) && fields.month >= 1 && fields.month <= 12 &&
           fields.day >= 1 && fields.day <= lastDayOfMonth(fields.year, fields.month);
}

bool readHourMinute(Cursor& in, Fields& fields) {
    return in.Digits(2, fields.hour) && in.Literal(':') && in.Digits(2, fields.minute) &&
           fields.hour <= 23 && fields.minute <= 59;
}

// A seconds value of 60, as in a leap second, is refused.
bool readSeconds(Cursor& in, Fields& fields) {
    return in.Literal(':') && in.Digits(2, fields.second) && fields.second <= 59;
}

// An optional "." and one to nine digits; a dot without digits does not fit.
bool readFraction(Cursor& in, Fields& fields) {
    if (!in.Literal('.')) {
        return true;
    }
    const std::size_t count = in.DigitRun();
    if (count == 0 || count > kMaxFractionDigits) {
        return false;
    }
    int digits = 0;
    in.Digits(count, digits);
    std::int64_t nanos = digits;
    // Scales the digits to nanoseconds: ".5" reads as 5 and is multiplied by ten eight times,
    // giving 500000000.
    for (std::size_t i = count; i < kMaxFractionDigits; ++i) {
        nanos *= 10;
    }
    fields.nanos = nanos;
    return true;
}

// "+hhmm" or, with `colon`, "+hh:mm".
bool readOffset(Cursor& in, Fields& fields, bool colon) {
    int sign = 1;
    if (in.Literal('-')) {
        sign = -1;
    } else if (!in.Literal('+')) {
        return false;
    }
    int hours = 0;
    int minutes = 0;
    if (!in.Digits(2, hours) || (colon && !in.Literal(':')) || !in.Digits(2, minutes) ||
        hours > 23 || minutes > 59) {
        return false;
    }
    // The sign covers hours and minutes together, so "-0330" is -(3 * 3600 + 30 * 60) = -12600.
    fields.offset = sign * (hours * 3600 + minutes * 60);
    return true;
}

Time toTime(const Fields& fields, std::string zone) {
    const std::int64_t local =
        daysFromCivil(fields.year, fields.month, fields.day) * kSecondsPerDay + fields.hour * 3600 +
        fields.minute * 60 + fields.second;
    // The fields are local clock time, so the offset is subtracted: 09:30 at +0200 is 07:30 UTC. A
    // parsed time has no monotonic reading.
    return Time{local - fields.offset,
                static_cast<std::int32_t>(fields.nanos),
                fields.offset,
                std::move(zone),
                std::nullopt};
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "2026-07-08 09:30:00[.5] +0200 CEST", as FormatTimeText writes it.
std::optional<Time> readWrittenForm(std::string_view text) {
    Cursor in(text);
    Fields fields;
    if (!readDate(in, fields) || !in.Literal(' ') || !readHourMinute(in, fields) ||
        !readSeconds(in, fields) || !readFraction(in, fields) || !in.Literal(' ') ||
        !readOffset(in, fields, false) || !in.Literal(' ')) {
        return std::nullopt;
    }
    // No Done check is needed, because everything left must be a single zone word; a further space
    // or an empty rest fails isZoneToken.
    const std::string_view zone = in.TakeRest();
    if (!isZoneToken(zone)) {
        return std::nullopt;
    }
    // A zone without an abbreviation is written as its offset again; it reads back as none.
    const bool repeated_offset = zone == offsetText(fields.offset);
    return toTime(fields, repeated_offset ? std::string() : std::string(zone));
}

enum class Tail { Offset, Seconds, Minutes, DateOnly };

// One of the forms other tools write: a date, optionally a time after `separator`, with
// seconds, fraction and a "+hh:mm" offset as `tail` says. Forms without an offset are UTC.
std::optional<Time> readOtherForm(std::string_view text, char separator, Tail tail) {
    Cursor in(text);
    Fields fields;
    if (!readDate(in, fields)) {
        return std::nullopt;
    }
    if (tail != Tail::DateOnly) {
        if (!in.Literal(separator) || !readHourMinute(in, fields)) {
            return std::nullopt;
        }
        if (tail != Tail::Minutes && (!readSeconds(in, fields) || !readFraction(in, fields))) {
            return std::nullopt;
        }
        if (tail == Tail::Offset && !readOffset(in, fields, true)) {
            return std::nullopt;
        }
    }
    // Leftover text must fail the form; otherwise "2026-07-08 25:00" would pass as a bare date and
    // its bad clock would go unnoticed.
    if (!in.Done()) {
        return std::nullopt;
    }
    // An explicit "+00:00" is named UTC as well; other offsets get no name.
    return toTime(fields, fields.offset == 0 ? "UTC" : "");
}

} // namespace

Time Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t monotonic = monotonicNanos() - processStart();
    const std::time_t seconds = now.tv_sec;
    std::tm local{};
    // When the local conversion fails, the instant is still returned, as UTC and with its
    // monotonic reading.
    if (localtime_r(&seconds, &local) == nullptr) {
        Time utc = Utc(now.tv_sec, static_cast<std::int32_t>(now.tv_nsec));
        utc.monotonic_ns = monotonic;
        return utc;
    }
    return Time{static_cast<std::int64_t>(now.tv_sec),
                static_cast<std::int32_t>(now.tv_nsec),
                static_cast<std::int32_t>(local.tm_gmtoff),
                local.tm_zone != nullptr ? std::string(local.tm_zone) : std::string(),
                monotonic};
}

Time Utc(std::int64_t seconds, std::int32_t nanos) {
    // Widened because normalise works on 64-bit references; nanos may be negative or exceed a
    // second, and the carry goes into seconds.
    std::int64_t wide_nanos = nanos;
    normalise(seconds, wide_nanos);
    return Time{seconds, static_cast<std::int32_t>(wide_nanos), 0, "UTC", std::nullopt};
}

std::string FormatTimeText(const Time& time) {
    Time shown = time;
    shown.offset = writableOffset(time.offset);
    std::int64_t seconds = time.seconds;
    std::int64_t nanos = time.nanos;
    normalise(seconds, nanos);
    shown.seconds = seconds;
    const Civil civil = ToCivil(shown);
    const std::string offset = offsetText(shown.offset);
    // A zone name is kept only if its offset could be written unchanged, since it would otherwise
    // stand beside an offset that is not its own. An empty or unsuitable name is replaced by the
    // offset text.
    const bool zone_writable = isZoneToken(time.zone) && shown.offset == time.offset;
    std::string text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {} {}",
                                   civil.year,
                                   civil.month,
                                   civil.day,
                                   civil.hour,
                                   civil.minute,
                                   civil.second,
                                   fractionText(nanos),
                                   offset,
                                   zone_writable ? time.zone : offset);
    if (time.monotonic_ns.has_value()) {
        text += monotonicText(*time.monotonic_ns);
    }
    return text;
}

std::optional<Time> ParseTimeText(std::string_view text) {
    // The monotonic part means nothing outside the process that wrote it.
    text = trim(text.substr(0, text.find("m=")));
    if (std::optional<Time> written = readWrittenForm(text)) {
        return written;
    }
    // Dropped only after the written form has failed, so a zone name ending in Z is not cut short.
    // What remains then matches a form without an offset, which is read as UTC.
    if (text.ends_with('Z')) {
        text.remove_suffix(1);
    }

    struct Form {
        char separator;
        Tail tail;
    };

    // A form must use up the whole text, so at most one of these can match and their order does
    // not change the result.
    constexpr std::array<Form, 7> kForms = {{
        {' ', Tail::Offset},
        {'T', Tail::Offset},
        {' ', Tail::Seconds},
        {'T', Tail::Seconds},
        {' ', Tail::Minutes},
        {'T', Tail::Minutes},
        {' ', Tail::DateOnly},
    }};
    for (const Form& form : kForms) {
        if (std::optional<Time> other = readOtherForm(text, form.separator, form.tail)) {
            return other;
        }
    }
    return std::nullopt;
}

Civil ToCivil(const Time& time) {
    std::int64_t seconds = time.seconds;
    std::int64_t nanos = time.nanos;
    normalise(seconds, nanos);
    // Adding the offset before splitting into days gives the local date as well as the local
    // clock.
    const std::int64_t local = seconds + time.offset;
    const std::int64_t days = floorDiv(local, kSecondsPerDay);
    const std::int64_t of_day = local - days * kSecondsPerDay;
    const Date date = civilFromDays(days);
    // 1970-01-01 was a Thursday.
    const std::int64_t weekday = (days % 7 + 7 + 4) % 7;
    return Civil{static_cast<int>(date.year),
                 date.month,
                 date.day,
                 static_cast<int>(of_day / 3600),
                 static_cast<int>(of_day % 3600 / 60),
                 static_cast<int>(of_day % 60),
                 static_cast<int>(weekday)};
}

// Nothing is range-checked here. A day past the end of the month runs on into the next, so 30
// February 2026 gives the same count as 2 March.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    return daysFromCivil(year, month, day);
}

CivilDate CivilFromDays(std::int64_t days) {
    const Date date = civilFromDays(days);
    return {date.year, date.month, date.day};
}

bool IsLeapYear(std::int64_t year) {
    return isLeapYear(year);
}

// As with lastDayOfMonth, the caller must pass a month from 1 to 12; the year matters only for
// February.
int DaysInMonth(std::int64_t year, int month) {
    return lastDayOfMonth(year, month);
}

} // namespace store
