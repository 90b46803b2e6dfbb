// Cookies: reading the Cookie header and writing Set-Cookie.
#pragma once

#include "http/headers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::optional<int> max_age; // written as "Max-Age=N" when set
    bool http_only = false;
    std::string same_site; // "Lax", "Strict" or empty for none
    bool secure = false;   // sent by browsers over https only
};

// The value of the first cookie named `name` in the request's Cookie headers.
[[nodiscard]] std::optional<std::string> FindCookie(const Headers& headers, std::string_view name);

// The Set-Cookie field value for `cookie`.
[[nodiscard]] std::string FormatSetCookie(const Cookie& cookie);

} // namespace http
