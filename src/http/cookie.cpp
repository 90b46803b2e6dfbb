#include "http/cookie.hpp"

#include "http/text.hpp"

#include <algorithm>
#include <string>

namespace http {

namespace {

bool isValidName(std::string_view name) {
    return IsToken(name);
}

// The bytes a cookie value may hold unquoted: printable ASCII (space and
// comma included, as browsers send them) except the quote, ';' and '\'.
bool isValueByte(char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
}

// The cookie's value without its optional quotes, or nullopt when it holds
// bytes no well-behaved client sends; such a pair is skipped, not the header.
std::optional<std::string_view> parseValue(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
    }
    if (!std::ranges::all_of(raw, isValueByte)) {
        return std::nullopt;
    }
    return raw;
}

std::optional<std::string> findInLine(std::string_view line, std::string_view name) {
    while (!line.empty()) {
        std::size_t semicolon = line.find(';');
        std::string_view part = TrimSpace(line.substr(0, semicolon));
        line =
            semicolon == std::string_view::npos ? std::string_view{} : line.substr(semicolon + 1);
        std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string_view key = TrimSpace(part.substr(0, eq));
        if (key != name || !isValidName(key)) {
            continue;
        }
        if (auto value = parseValue(part.substr(eq + 1))) {
            return std::string(*value);
        }
    }
    return std::nullopt;
}

// Invalid bytes are dropped rather than escaped: a Set-Cookie value with CR,
// LF or ';' in it could otherwise add attributes or split the response.
std::string sanitizeValue(std::string_view value) {
    std::string out;
    std::ranges::copy_if(value, std::back_inserter(out), isValueByte);
    if (out.find_first_of(" ,") != std::string::npos) {
        return '"' + out + '"';
    }
    return out;
}

std::string sanitizePath(std::string_view path) {
    std::string out;
    std::ranges::copy_if(path, std::back_inserter(out), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7f && c != ';';
    });
    return out;
}

} // namespace

std::optional<std::string> FindCookie(const Headers& headers, std::string_view name) {
    for (const auto& [key, line] : headers.fields()) {
        if (!EqualsIgnoreCase(key, "Cookie")) {
            continue;
        }
        if (auto value = findInLine(line, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::string FormatSetCookie(const Cookie& cookie) {
    if (!isValidName(cookie.name)) {
        return {};
    }
    std::string out = cookie.name + "=" + sanitizeValue(cookie.value);
    if (std::string path = sanitizePath(cookie.path); !path.empty()) {
        out += "; Path=" + path;
    }
    if (cookie.max_age) {
        out += "; Max-Age=" + std::to_string(std::max(0, *cookie.max_age));
    }
    if (cookie.http_only) {
        out += "; HttpOnly";
    }
    if (cookie.secure) {
        out += "; Secure";
    }
    std::string same_site;
    std::ranges::copy_if(cookie.same_site, std::back_inserter(same_site), IsTokenChar);
    if (!same_site.empty()) {
        out += "; SameSite=" + same_site;
    }
    return out;
}

} // namespace http
