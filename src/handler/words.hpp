// Counts in words as people write them: "1 download", "2 downloads".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace handler {

// `one` for exactly one, `many` for every other count (none included).
[[nodiscard]] constexpr std::string_view
NounFor(std::int64_t count, std::string_view one, std::string_view many) {
    return count == 1 ? one : many;
}

// "1 download", "0 downloads", "2 downloads".
[[nodiscard]] inline std::string
CountOf(std::int64_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(NounFor(count, one, many));
}

} // namespace handler
