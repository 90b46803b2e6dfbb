// HTTP dates: the IMF-fixdate form every answer writes and the three forms a
// request may carry (RFC 9110, section 5.6.7).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

inline constexpr std::array<std::string_view, 7> kDayNames = {
    "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Seconds since the Unix epoch from the three date forms HTTP allows
// (IMF-fixdate, RFC 850, asctime); nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> ParseHTTPTime(std::string_view text);

// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string FormatHTTPTime(std::int64_t unix_seconds);

} // namespace http
