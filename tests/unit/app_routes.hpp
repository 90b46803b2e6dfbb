// The patterns of the application's route table in src/main.cpp, for tests of
// routing that want the real table without the handlers behind it.
#pragma once

#include <array>
#include <string_view>

namespace support {

inline constexpr std::array<std::string_view, 12> kAppRoutePatterns = {
    "/signup",
    "/signin",
    "/signout",
    "/",
    "/episodes/new",
    "/episodes/edit",
    "/episodes/delete",
    "/settings",
    "/rss",
    "GET /rss/{slug}",
    "/uploads/",
    "/static/",
};

} // namespace support
