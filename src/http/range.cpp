#include "http/range.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

namespace http {

namespace {

constexpr std::string_view kBytesUnit = "bytes=";

constexpr std::array<std::string_view, 7> kDayNames = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isSpace(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && isSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Digits only: a sign or anything else makes the range unreadable.
std::optional<std::uint64_t> parseCount(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

enum class RangeKind { kRange, kNoOverlap, kInvalid };

// One "a-b", "a-" or "-n" against `size`.
RangeKind parseOneRange(std::string_view text, std::uint64_t size, ByteRange& out) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return RangeKind::kInvalid;
    }
    std::string_view first = trim(text.substr(0, dash));
    std::string_view last = trim(text.substr(dash + 1));
    if (first.empty()) {
        auto suffix = parseCount(last);
        if (!suffix) {
            return RangeKind::kInvalid;
        }
        // A zero-length suffix selects nothing; it can never be satisfied.
        if (*suffix == 0 || size == 0) {
            return RangeKind::kNoOverlap;
        }
        std::uint64_t n = *suffix < size ? *suffix : size;
        out = {size - n, n};
        return RangeKind::kRange;
    }
    auto start = parseCount(first);
    if (!start) {
        return RangeKind::kInvalid;
    }
    if (last.empty()) {
        if (*start >= size) {
            return RangeKind::kNoOverlap;
        }
        out = {*start, size - *start};
        return RangeKind::kRange;
    }
    auto end = parseCount(last);
    if (!end || *end < *start) {
        return RangeKind::kInvalid;
    }
    if (*start >= size) {
        return RangeKind::kNoOverlap;
    }
    std::uint64_t clipped = *end < size ? *end : size - 1;
    out = {*start, clipped - *start + 1};
    return RangeKind::kRange;
}

// --- dates ---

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

// --- conditionals ---

enum class Cond { kNone, kTrue, kFalse };

bool isGetOrHead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

// We send no entity tag, so only "*" (the representation exists) can match.
Cond checkIfMatch(const Headers& headers) {
    if (!headers.has("If-Match")) {
        return Cond::kNone;
    }
    return trim(headers.get("If-Match")) == "*" ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfNoneMatch(const Headers& headers) {
    if (!headers.has("If-None-Match")) {
        return Cond::kNone;
    }
    return trim(headers.get("If-None-Match")) == "*" ? Cond::kFalse : Cond::kTrue;
}

Cond checkIfUnmodifiedSince(const Headers& headers, std::optional<std::int64_t> mtime) {
    std::string_view value = headers.get("If-Unmodified-Since");
    if (value.empty() || !mtime) {
        return Cond::kNone;
    }
    auto since = ParseHTTPTime(value);
    if (!since) {
        return Cond::kNone;
    }
    return *mtime <= *since ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfModifiedSince(std::string_view method,
                          const Headers& headers,
                          std::optional<std::int64_t> mtime) {
    if (!isGetOrHead(method)) {
        return Cond::kNone;
    }
    std::string_view value = headers.get("If-Modified-Since");
    if (value.empty() || !mtime) {
        return Cond::kNone;
    }
    auto since = ParseHTTPTime(value);
    if (!since) {
        return Cond::kNone;
    }
    return *mtime <= *since ? Cond::kFalse : Cond::kTrue;
}

// An entity-tag If-Range never matches (we send none); a date must equal the
// Last-Modified we send exactly, or the client's partial copy may be stale.
Cond checkIfRange(const Headers& headers, std::optional<std::int64_t> mtime) {
    std::string_view value = trim(headers.get("If-Range"));
    if (value.empty()) {
        return Cond::kNone;
    }
    if (value.starts_with('"') || value.starts_with("W/")) {
        return Cond::kFalse;
    }
    auto date = ParseHTTPTime(value);
    return mtime && date && *date == *mtime ? Cond::kTrue : Cond::kFalse;
}

} // namespace

std::string_view RangeErrorText(RangeError error) {
    return error == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             std::uint64_t size) {
    std::vector<ByteRange> ranges;
    if (header.empty()) {
        return ranges;
    }
    if (!startsWithIgnoreCase(header, kBytesUnit)) {
        return std::unexpected(RangeError::kInvalid);
    }
    std::string_view rest = header.substr(kBytesUnit.size());
    bool no_overlap = false;
    while (true) {
        auto comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) {
            ByteRange range;
            switch (parseOneRange(item, size, range)) {
            case RangeKind::kRange:
                ranges.push_back(range);
                break;
            case RangeKind::kNoOverlap:
                no_overlap = true;
                break;
            case RangeKind::kInvalid:
                return std::unexpected(RangeError::kInvalid);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (no_overlap && ranges.empty()) {
        return std::unexpected(RangeError::kNoOverlap);
    }
    return ranges;
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
    return fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size);
}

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
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                       kDayNames[weekday{day_point}.c_encoding()],
                       static_cast<unsigned>(date.day()),
                       kMonthNames[static_cast<unsigned>(date.month()) - 1],
                       static_cast<int>(date.year()),
                       clock.hours().count(),
                       clock.minutes().count(),
                       clock.seconds().count());
}

PreconditionResult CheckPreconditions(std::string_view method,
                                      const Headers& headers,
                                      std::optional<std::int64_t> mtime) {
    Cond cond = checkIfMatch(headers);
    if (cond == Cond::kNone) {
        cond = checkIfUnmodifiedSince(headers, mtime);
    }
    if (cond == Cond::kFalse) {
        return {Precondition::kPreconditionFailed, {}};
    }
    switch (checkIfNoneMatch(headers)) {
    case Cond::kFalse:
        return {isGetOrHead(method) ? Precondition::kNotModified
                                    : Precondition::kPreconditionFailed,
                {}};
    case Cond::kNone:
        if (checkIfModifiedSince(method, headers, mtime) == Cond::kFalse) {
            return {Precondition::kNotModified, {}};
        }
        break;
    case Cond::kTrue:
        break;
    }
    std::string_view range = headers.get("Range");
    if (!isGetOrHead(method) || range.empty() || checkIfRange(headers, mtime) == Cond::kFalse) {
        return {Precondition::kProceed, {}};
    }
    return {Precondition::kProceed, range};
}

bool NotModifiedSince(std::string_view method,
                      const Headers& headers,
                      std::optional<std::int64_t> mtime) {
    return checkIfModifiedSince(method, headers, mtime) == Cond::kFalse;
}

} // namespace http
