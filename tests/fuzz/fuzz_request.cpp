// Request targets and cookies: the first line is the request target, every
// further line a Cookie header value. A target that reads gives a decoded path
// the file system can take; a cookie value read holds only the bytes a cookie
// may carry; a Set-Cookie written from any text stays one header field.
#include "input.hpp"

#include "http/cookie.hpp"
#include "http/request.hpp"
#include "http/target.hpp"

#include <algorithm>
#include <string>

namespace {

bool isCookieValueByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool isFieldByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b != 0x7f;
}

void checkTarget(std::string_view target) {
    for (std::string_view method : {"GET", "CONNECT"}) {
        http::Request r;
        r.method = std::string(method);
        r.target = std::string(target);
        if (!http::ParseTarget(r)) {
            continue;
        }
        fuzz::Check(method != "CONNECT", "a CONNECT target was read as a path");
        fuzz::Check(r.path.starts_with('/'), "a path without its leading slash");
        fuzz::Check(r.path.find('\0') == std::string::npos, "a NUL in a path");
        for (const auto& [name, value] : r.query()) {
            fuzz::Check(r.query_value(name) == *http::FindValue(r.query(), name),
                        "two readings of one query parameter differ");
        }
    }
}

void checkCookies(const http::Headers& headers, std::string_view name) {
    const auto value = http::FindCookie(headers, name);
    if (value) {
        fuzz::Check(std::ranges::all_of(*value, isCookieValueByte), "a cookie value with bad bytes");
    }
    http::Cookie cookie{std::string(name), value.value_or(std::string(name)), std::string(name),
                        0, true, std::string(name)};
    const std::string set_cookie = http::FormatSetCookie(cookie);
    fuzz::Check(std::ranges::all_of(set_cookie, isFieldByte), "a control byte in Set-Cookie");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::Text(data, size);
    checkTarget(fuzz::TakeLine(input));
    http::Headers headers;
    std::string_view last_name = "session";
    while (!input.empty()) {
        const std::string_view line = fuzz::TakeLine(input);
        headers.add("Cookie", line);
        last_name = line.substr(0, line.find('='));
    }
    checkCookies(headers, "session");
    checkCookies(headers, last_name);
    return 0;
}
