// The page templates and style sheets compiled into the binary, looked up by
// their path below src/ ("template/dashboard.html", "static/auth.css").
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace assets {

struct Asset {
    std::string_view path;
    std::string_view data;
};

// Every embedded file, sorted by path.
[[nodiscard]] std::span<const Asset> All();

// The embedded file at `path`, if there is one.
[[nodiscard]] std::optional<std::string_view> Find(std::string_view path);

} // namespace assets
