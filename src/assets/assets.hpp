// The page templates and style sheets compiled into the binary, looked up by
// their path below src/ ("template/dashboard.html", "static/auth.css").
#pragma once

#include <span>
#include <string_view>

namespace assets {

struct Asset {
    std::string_view path;
    std::string_view data;
};

// Every embedded file, sorted by path.
[[nodiscard]] std::span<const Asset> All();

} // namespace assets
