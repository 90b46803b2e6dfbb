/*
 * Turns instants into local time and back, using zones read from the system's tz database. Parse
 * reads a POSIX rule, and FromTZif reads a compiled zone file into a transition table, with such a
 * rule for instants past its end. At asks the table first and the rule beyond it, and FromLocal
 * inverts At by trying the nearby offsets. TimeZones lists the usable names once, then reads each
 * zone on first request and keeps the result under a mutex. Failures travel as error strings up to
 * Find, which turns them into a null pointer.
 */
#include "handler/time_zone.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

namespace handler {

namespace {

constexpr std::int64_t kDay = 86400;

// Rounds down for a positive divisor, where plain division rounds toward zero: one second before
// the epoch is -1 / 86400 = 0, and the negative remainder corrects it to day -1.
std::int64_t floorDiv(std::int64_t value, std::int64_t by) {
    return value / by - (value % by < 0 ? 1 : 0);
}

// A name of digits and signs only ("+03", "-0330") says no more than the offset.
std::string shownAbbreviation(std::string_view name) {
    // The empty result makes ZoneLabel build its text from the offset instead.
    if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
        return {};
    }
    return std::string(name);
}

// Reads the POSIX TZ form left to right.
class RuleReader {
public:
    explicit RuleReader(std::string_view text)
        : text_(text) {}

    [[nodiscard]] bool done() const { return at_ == text_.size(); }

    // Moves on only when the character matches, so callers can test for optional parts without
    // having to step back.
    [[nodiscard]] bool next(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    // "EST" (letters, at least three) or "<+09>" (letters, digits, signs).
    [[nodiscard]] std::optional<std::string> name() {
        if (next('<')) {
            const std::size_t end = text_.find('>', at_);
            // When the name is too short or has no closing '>', the reader stays just past the
            // '<'; callers give up on the whole rule then.
            if (end == std::string_view::npos || end - at_ < 3) {
                return std::nullopt;
            }
            std::string quoted(text_.substr(at_, end - at_));
            at_ = end + 1;
            return quoted;
        }
        const std::size_t from = at_;
        while (at_ < text_.size() && isAlpha(text_[at_])) {
            ++at_;
        }
        if (at_ - from < 3) {
            return std::nullopt;
        }
        return std::string(text_.substr(from, at_ - from));
    }

    // [+-]hh[:mm[:ss]] in seconds, hours up to `max_hours`.
    [[nodiscard]] std::optional<std::int64_t> duration(int max_hours) {
        // The sign is held back until the end so that it covers minutes and seconds too: "-3:30"
        // is -(10800 + 1800) = -12600.
        std::int64_t sign = 1;
        if (next('-')) {
            sign = -1;
        } else {
            (void)next('+');
        }
        const std::optional<int> hours = number(0, max_hours);
        if (!hours) {
            return std::nullopt;
        }
        std::int64_t seconds = std::int64_t{*hours} * 3600;
        // Minutes come first, then seconds, each only after a ':'. "5:30" gives 18000 + 30 * 60 =
        // 19800.
        for (const int unit : {60, 1}) {
            if (!next(':')) {
                break;
            }
            const std::optional<int> part = number(0, 59);
            if (!part) {
                return std::nullopt;
            }
            seconds += std::int64_t{*part} * unit;
        }
        return sign * seconds;
    }

    [[nodiscard]] std::optional<int> number(int low, int high) {
        const std::size_t from = at_;
        int value = 0;
        // Four digits at most keep the value far from overflowing. A fifth digit stays unread and
        // fails whatever the caller expects next.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && at_ - from < 4) {
            value = value * 10 + (text_[at_] - '0');
            ++at_;
        }
        if (at_ == from || value < low || value > high) {
            return std::nullopt;
        }
        return value;
    }

private:
    static bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    std::string_view text_;
    std::size_t at_ = 0;
};

// Reads one change date: "M3.2.0" is month 3, week 2, weekday 0 (Sunday). The optional time after
// '/' is left to the caller.
std::optional<ZoneRule::Day> readDay(RuleReader& reader) {
    ZoneRule::Day day;
    if (reader.next('M')) {
        const std::optional<int> month = reader.number(1, 12);
        // Each part is read only if the one before it succeeded, so testing the weekday alone
        // covers all three.
        const std::optional<int> week =
            month && reader.next('.') ? reader.number(1, 5) : std::nullopt;
        const std::optional<int> weekday =
            week && reader.next('.') ? reader.number(0, 6) : std::nullopt;
        if (!weekday) {
            return std::nullopt;
        }
        day = {.form = ZoneRule::Day::Form::MonthWeekDay,
               .number = 0,
               .month = *month,
               .week = *week,
               .weekday = *weekday};
        return day;
    }
    // "Jn" counts 1-365 and never 29 February; a bare number counts from 0.
    const bool julian = reader.next('J');
    const std::optional<int> number = julian ? reader.number(1, 365) : reader.number(0, 365);
    if (!number) {
        return std::nullopt;
    }
    day.form = julian ? ZoneRule::Day::Form::Julian : ZoneRule::Day::Form::ZeroBased;
    day.number = *number;
    return day;
}

// Big-endian integers of a TZif file, read with their bounds checked.
class ByteReader {
public:
    explicit ByteReader(std::string_view bytes)
        : bytes_(bytes) {}

    // The subtraction is unsigned and relies on at_ never passing the end. The reads below don't
    // check bounds themselves, so has() must be asked before them.
    [[nodiscard]] bool has(std::size_t count) const { return bytes_.size() - at_ >= count; }

    [[nodiscard]] std::int64_t signedValue(std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            value = value << 8 | static_cast<unsigned char>(bytes_[at_ + i]);
        }
        at_ += width;
        // Copies the sign bit upward for narrow values: the four bytes FF FF B9 B0 become -18000.
        // Eight bytes fill the value already, and shifting by 64 would be undefined.
        if (width < 8 && (value >> (width * 8 - 1)) != 0) {
            value |= ~std::uint64_t{0} << (width * 8);
        }
        return static_cast<std::int64_t>(value);
    }

    // Masks off the sign extension, so a count with its top bit set stays a large positive number
    // instead of turning negative.
    [[nodiscard]] std::uint32_t count() {
        return static_cast<std::uint32_t>(signedValue(4) & 0xFFFFFFFF);
    }

    [[nodiscard]] unsigned char byte() { return static_cast<unsigned char>(bytes_[at_++]); }

    [[nodiscard]] std::string_view take(std::size_t count) {
        const std::string_view part = bytes_.substr(at_, count);
        at_ += count;
        return part;
    }

    void skip(std::size_t count) { at_ += count; }

    [[nodiscard]] std::string_view rest() const { return bytes_.substr(at_); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Entry counts from a TZif header, which together fix the length of the data block behind it.
struct TZifCounts {
    std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

constexpr std::size_t kHeaderBytes = 44;

// The header at the reader's place: the version byte and the counts.
std::expected<std::pair<char, TZifCounts>, std::string> readHeader(ByteReader& reader) {
    if (!reader.has(kHeaderBytes) || reader.take(4) != "TZif") {
        return std::unexpected("not a TZif file");
    }
    const char version = static_cast<char>(reader.byte());
    // Fifteen reserved bytes; with the magic, the version and six four-byte counts they make up
    // the 44 checked above.
    reader.skip(15);
    TZifCounts counts;
    counts.isut = reader.count();
    counts.isstd = reader.count();
    counts.leap = reader.count();
    counts.time = reader.count();
    counts.type = reader.count();
    counts.chars = reader.count();
    // At least one type is needed because At falls back on the first state. More than 256 could
    // not be addressed, as a transition names its type in one byte.
    if (counts.type == 0 || counts.chars == 0 || counts.type > 256) {
        return std::unexpected("a TZif file without local time types");
    }
    return std::pair{version, counts};
}

// Length of the data block: each transition has a time and a one-byte type, each type takes six
// bytes, and each leap second a time plus four bytes. With 4-byte times, 2 transitions, 2 types
// and 8 characters give 8 + 2 + 12 + 8 = 30.
std::size_t dataBytes(const TZifCounts& counts, std::size_t time_width) {
    return std::size_t{counts.time} * time_width + counts.time + std::size_t{counts.type} * 6 +
           counts.chars + std::size_t{counts.leap} * (time_width + 4) + counts.isstd + counts.isut;
}

} // namespace

// Builds a rule from text such as "EST5EDT,M3.2.0,M11.1.0". Any part that can't be read, or text
// left over at the end, fails the whole rule.
std::expected<ZoneRule, std::string> ZoneRule::Parse(std::string_view text) {
    const auto bad = [text] {
        return std::unexpected("unreadable zone rule \"" + std::string(text) + "\"");
    };
    RuleReader reader(text);
    ZoneRule rule;
    const std::optional<std::string> standard_name = reader.name();
    const std::optional<std::int64_t> standard_west =
        standard_name ? reader.duration(24) : std::nullopt;
    if (!standard_west) {
        return bad();
    }
    // POSIX writes offsets as hours west of Greenwich, while ZoneState counts seconds east, hence
    // the minus: "EST5" gives -18000.
    rule.standard_ = {.offset = static_cast<std::int32_t>(-*standard_west),
                      .abbreviation = shownAbbreviation(*standard_name),
                      .dst = false};
    // A name and an offset alone mean no daylight time; daylight_ stays empty and At always
    // answers with the standard state.
    if (reader.done()) {
        return rule;
    }
    const std::optional<std::string> daylight_name = reader.name();
    if (!daylight_name) {
        return bad();
    }
    // Without an offset of its own, daylight time is one hour ahead of standard: "EST5EDT" gives
    // -18000 + 3600 = -14400.
    std::int64_t daylight_east = rule.standard_.offset + 3600;
    // A comma here means the dates follow directly; anything else must be the daylight offset,
    // which in turn ends at a comma or the end of the text.
    if (!reader.done() && !reader.next(',')) {
        const std::optional<std::int64_t> west = reader.duration(24);
        if (!west) {
            return bad();
        }
        daylight_east = -*west;
        if (!reader.done() && !reader.next(',')) {
            return bad();
        }
    }
    rule.daylight_ = ZoneState{.offset = static_cast<std::int32_t>(daylight_east),
                               .abbreviation = shownAbbreviation(*daylight_name),
                               .dst = true};
    if (reader.done()) {
        // No dates given: the rule POSIX systems have long assumed (the US one).
        rule.start_ = {
            .form = Day::Form::MonthWeekDay, .number = 0, .month = 3, .week = 2, .weekday = 0};
        rule.end_ = {
            .form = Day::Form::MonthWeekDay, .number = 0, .month = 11, .week = 1, .weekday = 0};
        return rule;
    }
    // Start and end are read alike, but only the start must be followed by a comma. The pointers
    // let the loop fill the rule in place.
    for (auto [day, time] :
         {std::pair{&rule.start_, &rule.start_time_}, std::pair{&rule.end_, &rule.end_time_}}) {
        const std::optional<Day> read = readDay(reader);
        if (!read) {
            return bad();
        }
        *day = *read;
        if (reader.next('/')) {
            // Up to 167 hours either way, so a change may fall days away from its named date;
            // changeAt simply adds the seconds.
            const std::optional<std::int64_t> at = reader.duration(167);
            if (!at) {
                return bad();
            }
            *time = *at;
        }
        if (day == &rule.start_ && !reader.next(',')) {
            return bad();
        }
    }
    if (!reader.done()) {
        return bad();
    }
    return rule;
}

// Gives the instant of a change in UTC. `offset` is the one in force just before the change,
// because the rule's time is written on that clock: 02:00 at -18000 is 07:00 UTC.
std::int64_t ZoneRule::changeAt(int year, const Day& day, std::int64_t time, std::int32_t offset) {
    std::int64_t days = store::DaysFromCivil(year, 1, 1);
    switch (day.form) {
    case Day::Form::Julian:
        // Day 60 is 1 March in every year, so leap years shift it and later days by one to step
        // over 29 February.
        days += day.number - 1 + (store::IsLeapYear(year) && day.number >= 60 ? 1 : 0);
        break;
    case Day::Form::ZeroBased:
        days += day.number;
        break;
    case Day::Form::MonthWeekDay: {
        const std::int64_t first = store::DaysFromCivil(year, day.month, 1);
        // 1970-01-01 was a Thursday (4).
        const std::int64_t first_weekday = ((first % 7) + 7 + 4) % 7;
        // The first matching weekday, then whole weeks. March 2024 began on a Friday (5), so the
        // second Sunday is 1 + (0 - 5 + 7) % 7 + 7 = 10.
        std::int64_t date = 1 + (day.weekday - first_weekday + 7) % 7 + 7 * (day.week - 1);
        // Week 5 means the last such weekday, so a date past the end of the month steps back by a
        // week.
        while (date > store::DaysInMonth(year, day.month)) {
            date -= 7;
        }
        days = first + date - 1;
        break;
    }
    }
    return days * kDay + time - offset;
}

ZoneState ZoneRule::At(std::int64_t unix_seconds) const {
    if (!daylight_) {
        return standard_;
    }
    // The year is taken on the zone's standard clock, since the UTC year can differ around New
    // Year.
    const std::int64_t year =
        store::CivilFromDays(floorDiv(unix_seconds + standard_.offset, kDay)).year;
    const int y = static_cast<int>(year);
    // The start is written in standard time, the end in daylight time.
    const std::int64_t start = changeAt(y, start_, start_time_, standard_.offset);
    // South of the equator daylight time runs over New Year, so the start lies after the end in
    // the same year. Daylight then holds everywhere except from the end up to the start.
    const std::int64_t end = changeAt(y, end_, end_time_, daylight_->offset);
    const bool daylight = start < end ? unix_seconds >= start && unix_seconds < end
                                      : !(unix_seconds >= end && unix_seconds < start);
    return daylight ? *daylight_ : standard_;
}

TimeZone TimeZone::Utc() {
    TimeZone zone;
    zone.name_ = "UTC";
    zone.states_.push_back({.offset = 0, .abbreviation = "UTC", .dst = false});
    return zone;
}

// Makes a zone with no transition table, so At goes straight to the rule.
std::expected<TimeZone, std::string> TimeZone::FromRule(std::string name, std::string_view rule) {
    auto parsed = ZoneRule::Parse(rule);
    if (!parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    TimeZone zone;
    zone.name_ = std::move(name);
    // Keeps states_ from being empty, as At expects of a zone, even though the rule gives the
    // answers here.
    zone.states_.push_back(parsed->At(0));
    zone.rule_ = *std::move(parsed);
    return zone;
}

std::expected<TimeZone, std::string> TimeZone::FromTZif(std::string name, std::string_view bytes) {
    ByteReader reader(bytes);
    auto header = readHeader(reader);
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    std::size_t width = 4;
    // The first block is skipped by its own counts, and the second header brings new ones that may
    // differ, so `header` is replaced before the counts are used.
    if (header->first >= '2') {
        // The 64-bit data follow the 32-bit ones; only they are read.
        if (!reader.has(dataBytes(header->second, 4))) {
            return std::unexpected("a TZif file cut short");
        }
        reader.skip(dataBytes(header->second, 4));
        header = readHeader(reader);
        if (!header) {
            return std::unexpected(std::move(header.error()));
        }
        width = 8;
    }
    const TZifCounts counts = header->second;
    if (counts.leap != 0) {
        return std::unexpected("TZif files with leap seconds are not read");
    }
    // One check covers the whole block, which is why the loops below read without testing the
    // bounds again.
    if (!reader.has(dataBytes(counts, width))) {
        return std::unexpected("a TZif file cut short");
    }
    TimeZone zone;
    zone.name_ = std::move(name);
    zone.transitions_.reserve(counts.time);
    for (std::uint32_t i = 0; i < counts.time; ++i) {
        zone.transitions_.push_back(reader.signedValue(width));
        // At searches this table by halving, so times must strictly increase; equal neighbours are
        // refused too.
        if (i > 0 && zone.transitions_[i] <= zone.transitions_[i - 1]) {
            return std::unexpected("TZif transitions out of order");
        }
    }
    zone.kinds_.reserve(counts.time);
    // One type index per transition, in the same order, so kinds_[i] is the state that begins at
    // transitions_[i]. Checking it here lets At index states_ directly.
    for (std::uint32_t i = 0; i < counts.time; ++i) {
        zone.kinds_.push_back(reader.byte());
        if (zone.kinds_.back() >= counts.type) {
            return std::unexpected("a TZif transition to a type it does not have");
        }
    }
    // Held aside for now, because the abbreviation text they point into comes only after all the
    // types.
    std::vector<std::pair<std::int32_t, std::pair<bool, unsigned char>>> types;
    for (std::uint32_t i = 0; i < counts.type; ++i) {
        const auto offset = static_cast<std::int32_t>(reader.signedValue(4));
        const bool dst = reader.byte() != 0;
        const unsigned char index = reader.byte();
        types.push_back({offset, {dst, index}});
    }
    const std::string_view chars = reader.take(counts.chars);
    for (const auto& [offset, flags] : types) {
        if (flags.second >= chars.size()) {
            return std::unexpected("a TZif abbreviation outside its table");
        }
        // An index may point into the middle of a longer name, so the text runs from there to the
        // next NUL, or to the end of the table if none follows.
        const std::string_view rest = chars.substr(flags.second);
        zone.states_.push_back({.offset = offset,
                                .abbreviation = shownAbbreviation(rest.substr(0, rest.find('\0'))),
                                .dst = flags.first});
    }
    // These indicators aren't used, but must be passed over to reach the footer.
    reader.skip(counts.isstd + counts.isut);
    if (width == 8) {
        // The footer: the rule for every instant past the table, between newlines.
        const std::string_view rest = reader.rest();
        if (rest.size() < 2 || rest.front() != '\n') {
            return std::unexpected("a TZif file without its footer");
        }
        const std::size_t end = rest.find('\n', 1);
        if (end == std::string_view::npos) {
            return std::unexpected("a TZif file without its footer");
        }
        // An empty footer is valid and leaves the zone without a rule; its last transition then
        // holds for good.
        if (const std::string_view rule = rest.substr(1, end - 1); !rule.empty()) {
            auto parsed = ZoneRule::Parse(rule);
            if (!parsed) {
                return std::unexpected(std::move(parsed.error()));
            }
            zone.rule_ = *std::move(parsed);
        }
    }
    return zone;
}

ZoneState TimeZone::At(std::int64_t unix_seconds) const {
    // The moment of the last transition still belongs to the table; the rule starts one second
    // later. With neither a table nor a rule, the first state is the answer.
    if (transitions_.empty() || unix_seconds > transitions_.back()) {
        if (rule_) {
            return rule_->At(unix_seconds);
        }
        return transitions_.empty() ? states_.front() : states_[kinds_.back()];
    }
    // Finds the first transition after the moment, so the one before it is in force. With changes
    // at 100 and 200, both 100 and 199 give the first change and 200 the second.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), unix_seconds);
    // Before the first transition the file's first type applies.
    if (after == transitions_.begin()) {
        return states_.front();
    }
    return states_[kinds_[static_cast<std::size_t>(std::distance(transitions_.begin(), after) -
                                                   1)]];
}

LocalInstants TimeZone::FromLocal(std::int64_t local) const {
    // Every offset in effect within two days of the moment is a candidate;
    // an instant fits when the zone's offset there is the one it was read with.
    std::set<std::int32_t> offsets;
    for (std::int64_t days = -2; days <= 2; ++days) {
        offsets.insert(At(local + days * kDay).offset);
    }
    std::vector<std::int64_t> fits;
    // When clocks go back from -14400 to -18000, a local 01:30 inside the repeated hour fits both
    // offsets, giving 05:30 and 06:30 UTC. An ordinary moment fits one.
    for (const std::int32_t offset : offsets) {
        if (At(local - offset).offset == offset) {
            fits.push_back(local - offset);
        }
    }
    // The offsets are in rising order, which yields falling instants; sorting puts the earlier one
    // in `first`.
    std::ranges::sort(fits);
    LocalInstants answer;
    if (fits.size() == 1) {
        answer.first = fits.front();
        answer.before = answer.after = At(answer.first);
        return answer;
    }
    if (fits.size() >= 2) {
        answer.kind = LocalInstants::Kind::Twice;
        answer.first = fits.front();
        answer.second = fits.back();
        answer.before = At(answer.first);
        answer.after = At(answer.second);
        return answer;
    }
    // In a gap: read with the offsets on either side, the moment falls on
    // the other side of the change each time.
    answer.kind = LocalInstants::Kind::Missing;
    // Clocks jump forward in a gap, so the larger offset is the later one. For 02:30 skipped
    // between -18000 and -14400 with the change at 07:00 UTC, the larger gives 06:30, before it,
    // and the smaller 07:30, after it. No instant is set.
    answer.before = At(local - *offsets.rbegin());
    answer.after = At(local - *offsets.begin());
    return answer;
}

namespace {

// The zone names of a tz database table: the third field of each line.
std::vector<std::string> tableNames(const std::filesystem::path& table) {
    std::vector<std::string> names;
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string codes;
        std::string place;
        std::string name;
        if (std::getline(fields, codes, '\t') && std::getline(fields, place, '\t') &&
            std::getline(fields, name, '\t') && !name.empty()) {
            names.push_back(name);
        }
    }
    return names;
}

// Names come from the tables only; none may climb out of the root.
bool plainName(std::string_view name) {
    return !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos;
}

// An empty file gives an empty string, which FromTZif then refuses as too short; nullopt means it
// could not be opened.
std::optional<std::string> fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

} // namespace

// Collects the names Find will accept. With no database under the root, "UTC" is still on the
// list.
TimeZones::TimeZones(std::filesystem::path root)
    : root_(std::move(root)) {
    std::vector<std::string> names = tableNames(root_ / "zone1970.tab");
    std::ranges::move(tableNames(root_ / "zone.tab"), std::back_inserter(names));
    std::error_code error;
    // The plain-name test runs first, so a refused name never reaches the disk. Passing an error
    // code keeps a failed lookup from throwing; the name is just left out.
    std::erase_if(names, [&](const std::string& name) {
        return !plainName(name) || !std::filesystem::is_regular_file(root_ / name, error);
    });
    names.emplace_back("UTC");
    // unique only drops neighbours, and Find's binary search needs this order, so sorting comes
    // first. Names in both tables are kept once.
    std::ranges::sort(names);
    const auto repeated = std::ranges::unique(names);
    names.erase(repeated.begin(), repeated.end());
    names_ = std::move(names);
}

// Returns null for a name that isn't listed or whose file can't be read. The pointer is used after
// the lock is gone, so entries in read_ must not be replaced or removed while callers may hold
// one.
const TimeZone* TimeZones::Find(std::string_view name) const {
    if (name == "UTC") {
        return &utc_;
    }
    // Only listed names get further, so text from a caller is never joined to the root as a path
    // unless the tables named it.
    if (!std::ranges::binary_search(names_, name)) {
        return nullptr;
    }
    // Held while the file is read as well, so two threads asking for the same zone don't both
    // parse it.
    const std::lock_guard lock(mutex_);
    auto known = read_.find(name);
    if (known == read_.end()) {
        std::optional<TimeZone> zone;
        if (const std::optional<std::string> bytes = fileBytes(root_ / name)) {
            if (auto parsed = TimeZone::FromTZif(std::string(name), *bytes)) {
                zone = *std::move(parsed);
            }
        }
        // A failure is stored as an empty entry, so a bad file is tried once and not on each
        // request.
        known = read_.emplace(std::string(name), std::move(zone)).first;
    }
    return known->second ? &*known->second : nullptr;
}

// For callers that must show some time: an unknown or unreadable zone falls back to utc_ without
// telling them.
const TimeZone& TimeZones::ZoneOr(std::string_view name) const {
    const TimeZone* zone = Find(name);
    return zone != nullptr ? *zone : utc_;
}

const TimeZones& SystemTimeZones() {
    // Built on the first call, and the language makes concurrent first calls wait for it. The list
    // of names is not refreshed while the program runs.
    static const TimeZones kZones = TimeZones::Load("/usr/share/zoneinfo");
    return kZones;
}

std::string ZoneLabel(const ZoneState& state) {
    if (!state.abbreviation.empty()) {
        return state.abbreviation;
    }
    // The sign is written separately because an offset under an hour would lose it: -1800 has zero
    // whole hours but must read "UTC-00:30". Seconds are cut off, and 12600 gives "UTC+03:30".
    const std::int32_t minutes = (state.offset < 0 ? -state.offset : state.offset) / 60;
    return fmt::format(
        "UTC{}{:02}:{:02}", state.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// The instant itself doesn't change, only the offset and zone text it is shown with. The text is
// empty for zones whose abbreviation is just digits.
store::Time InZone(const store::Time& time, const TimeZone& zone) {
    const ZoneState state = zone.At(time.seconds);
    store::Time shown = time;
    shown.offset = state.offset;
    shown.zone = state.abbreviation;
    return shown;
}

} // namespace handler
