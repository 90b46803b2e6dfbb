#include "http/http_date.hpp"

#include <algorithm>
#include <chrono>

namespace http {

namespace {

constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

struct DateFields {
    int year = 0;
    int month = 0; // 0 for January
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// A cursor over a date text; each take consumes exactly what it expects.
class Scanner {
public:
    explicit Scanner(std::string_view text)
        : rest_(text) {}

    bool literal(std::string_view s) {
        if (!rest_.starts_with(s)) {
            return false;
        }
        rest_.remove_prefix(s.size());
        return true;
    }

    // Exactly `width` digits; a leading space stands for a zero where `padded`.
    bool number(int width, int& out, bool padded = false) {
        if (rest_.size() < static_cast<std::size_t>(width)) {
            return false;
        }
        int value = 0;
        for (int i = 0; i < width; ++i) {
            char c = rest_[static_cast<std::size_t>(i)];
            if (padded && i == 0 && c == ' ') {
                continue;
            }
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(static_cast<std::size_t>(width));
        out = value;
        return true;
    }

    template <std::size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (std::size_t i = 0; i < N; ++i) {
            if (literal(names[i])) {
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    bool clock(DateFields& f) {
        return number(2, f.hour) && literal(":") && number(2, f.minute) && literal(":") &&
               number(2, f.second);
    }

    [[nodiscard]] bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

// The weekday is read but not checked against the date, as other servers do.

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool scanFixdate(std::string_view text, DateFields& f) {
    Scanner s(text);
    int weekday = 0;
    return s.name(kDayNames, weekday) && s.literal(", ") && s.number(2, f.day) && s.literal(" ") &&
           s.name(kMonthNames, f.month) && s.literal(" ") && s.number(4, f.year) &&
           s.literal(" ") && s.clock(f) && s.literal(" GMT") && s.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool scanRfc850(std::string_view text, DateFields& f) {
    Scanner s(text);
    int weekday = 0;
    int year = 0;
    if (!(s.name(kLongDayNames, weekday) && s.literal(", ") && s.number(2, f.day) &&
          s.literal("-") && s.name(kMonthNames, f.month) && s.literal("-") && s.number(2, year) &&
          s.literal(" ") && s.clock(f) && s.literal(" GMT") && s.done())) {
        return false;
    }
    f.year = year >= 69 ? 1900 + year : 2000 + year;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool scanAsctime(std::string_view text, DateFields& f) {
    Scanner s(text);
    int weekday = 0;
    return s.name(kDayNames, weekday) && s.literal(" ") && s.name(kMonthNames, f.month) &&
           s.literal(" ") && s.number(2, f.day, true) && s.literal(" ") && s.clock(f) &&
           s.literal(" ") && s.number(4, f.year) && s.done();
}

std::optional<std::int64_t> toUnixSeconds(const DateFields& f) {
    using namespace std::chrono;
    year_month_day date{
        year{f.year}, month{static_cast<unsigned>(f.month + 1)}, day{static_cast<unsigned>(f.day)}};
    if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) {
        return std::nullopt;
    }
    auto since_epoch = sys_days{date}.time_since_epoch();
    return duration_cast<seconds>(since_epoch).count() + f.hour * 3600 + f.minute * 60 + f.second;
}

} // namespace

std::optional<std::int64_t> ParseHTTPTime(std::string_view text) {
    // Each scanner starts from fresh fields: a failed one may have filled some.
    for (auto scan : {scanFixdate, scanRfc850, scanAsctime}) {
        DateFields f;
        if (scan(text, f)) {
            return toUnixSeconds(f);
        }
    }
    return std::nullopt;
}

std::string FormatHTTPTime(std::int64_t unix_seconds) {
    using namespace std::chrono;
    // The form has four digits for the year, and a file system may hold any
    // time at all: one outside years 0 to 9999 is written as the nearest end.
    constexpr std::int64_t kFirst = -62167219200; // 0000-01-01 00:00:00
    constexpr std::int64_t kLast = 253402300799;  // 9999-12-31 23:59:59
    sys_seconds t{seconds{std::clamp(unix_seconds, kFirst, kLast)}};
    sys_days day_point = floor<days>(t);
    year_month_day date{day_point};
    hh_mm_ss clock{t - day_point};
    // "Sun, 06 Nov 1994 08:49:37 GMT", written by hand, as most answers
    // carry one or two.
    std::string out;
    out.reserve(29);
    const auto digits = [&out](long value, int count) {
        char text[4];
        for (int i = count - 1; i >= 0; --i) {
            text[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.append(text, static_cast<std::size_t>(count));
    };
    out += kDayNames[weekday{day_point}.c_encoding()];
    out += ", ";
    digits(static_cast<unsigned>(date.day()), 2);
    out += ' ';
    out += kMonthNames[static_cast<unsigned>(date.month()) - 1];
    out += ' ';
    digits(static_cast<int>(date.year()), 4);
    out += ' ';
    digits(clock.hours().count(), 2);
    out += ':';
    digits(clock.minutes().count(), 2);
    out += ':';
    digits(clock.seconds().count(), 2);
    out += " GMT";
    return out;
}

} // namespace http
