// Time zones from the system's tz database (the TZif files of Debian's
// tzdata under /usr/share/zoneinfo): the offset and abbreviation in effect at
// an instant, and the instants a local date and time names there. Read
// here rather than through the C library, whose zone (TZ, localtime_r,
// mktime) is one for the whole process and not safe to switch per request.
#pragma once

#include "store/time_text.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// What the clocks of a zone say at one instant.
struct ZoneState {
    std::int32_t offset = 0;  // seconds east of UTC
    std::string abbreviation; // "JST", "EDT"; "" where the zone has only a number ("+03")
    bool dst = false;

    friend bool operator==(const ZoneState&, const ZoneState&) = default;
};

// The instants one local date and time names in a zone: one, none (the
// clocks skip it), or two (the clocks pass it twice).
struct LocalInstants {
    enum class Kind { Unique, Missing, Twice };
    Kind kind = Kind::Unique;
    std::int64_t first = 0;  // Unique: the instant; Twice: the earlier one
    std::int64_t second = 0; // Twice: the later one
    // Around the change, for Missing and Twice: the clocks before and after.
    ZoneState before;
    ZoneState after;
};

// A zone's rule for the years past its table, as the POSIX TZ form writes it
// ("EST5EDT,M3.2.0,M11.1.0", "<+09>-9").
class ZoneRule {
public:
    [[nodiscard]] static std::expected<ZoneRule, std::string> Parse(std::string_view text);

    [[nodiscard]] ZoneState At(std::int64_t unix_seconds) const;

    // A day of the year on which the clocks change.
    struct Day {
        enum class Form { Julian, ZeroBased, MonthWeekDay };
        Form form = Form::MonthWeekDay;
        int number = 0;  // Julian: 1-365, no 29 February; ZeroBased: 0-365
        int month = 0;   // MonthWeekDay: 1-12
        int week = 0;    // 1-5, 5 the last
        int weekday = 0; // 0 Sunday
    };

private:
    // Unix seconds of the change on `day` of `year` at `time` (seconds from
    // local midnight) in a local time `offset` east of UTC.
    [[nodiscard]] static std::int64_t
    changeAt(int year, const Day& day, std::int64_t time, std::int32_t offset);

    ZoneState standard_;
    std::optional<ZoneState> daylight_;
    Day start_;
    Day end_;
    std::int64_t start_time_ = 7200; // local seconds after midnight
    std::int64_t end_time_ = 7200;
};

class TimeZone {
public:
    [[nodiscard]] static TimeZone Utc();
    // The bytes of a TZif file, versions 1 to 4; the error says what is wrong.
    [[nodiscard]] static std::expected<TimeZone, std::string> FromTZif(std::string name,
                                                                       std::string_view bytes);
    // A zone made of a POSIX TZ rule alone.
    [[nodiscard]] static std::expected<TimeZone, std::string> FromRule(std::string name,
                                                                       std::string_view rule);

    [[nodiscard]] const std::string& Name() const { return name_; }

    [[nodiscard]] ZoneState At(std::int64_t unix_seconds) const;
    // `local`: the local date and time as seconds since 1970-01-01 00:00 there.
    [[nodiscard]] LocalInstants FromLocal(std::int64_t local) const;

private:
    std::string name_;
    std::vector<std::int64_t> transitions_; // ascending Unix seconds
    std::vector<std::uint8_t> kinds_;       // the state each transition starts
    std::vector<ZoneState> states_;         // states_[0] is in effect before the first
    std::optional<ZoneRule> rule_;          // after the last transition
};

// The zones a podcaster may choose: their names read once, each zone's file
// the first time it is asked for (a page reads one zone, not the whole
// database), and kept from then on.
class TimeZones {
public:
    // Every zone named in root's zone1970.tab and zone.tab whose file is
    // there, and "UTC" always (also without any tz database).
    [[nodiscard]] static TimeZones Load(const std::filesystem::path& root) {
        return TimeZones(root);
    }

    explicit TimeZones(std::filesystem::path root);
    TimeZones(const TimeZones&) = delete;
    TimeZones& operator=(const TimeZones&) = delete;

    // nullptr when `name` is not one of them, or its file does not read.
    [[nodiscard]] const TimeZone* Find(std::string_view name) const;
    // The zone `name` names, or UTC for "" or a name not known here.
    [[nodiscard]] const TimeZone& ZoneOr(std::string_view name) const;

    // Sorted by name.
    [[nodiscard]] const std::vector<std::string>& Names() const { return names_; }

private:
    const std::filesystem::path root_;
    std::vector<std::string> names_;
    const TimeZone utc_ = TimeZone::Utc();
    mutable std::mutex mutex_;
    // Zones read so far; nullopt for a file that did not read. Entries are
    // never removed, so the zones handed out stay where they are.
    mutable std::map<std::string, std::optional<TimeZone>, std::less<>> read_;
};

// Debian's tzdata, read the first time it is asked for; read-only after.
[[nodiscard]] const TimeZones& SystemTimeZones();

// The clocks' name: the abbreviation, or "UTC+03:00" where there is none.
[[nodiscard]] std::string ZoneLabel(const ZoneState& state);

// The same instant as `time`, shown in `zone`: its offset and abbreviation.
[[nodiscard]] store::Time InZone(const store::Time& time, const TimeZone& zone);

} // namespace handler
