// The small text pieces every part of the HTTP platform shares: ASCII case,
// optional whitespace, the token alphabet, percent-escaping of paths and the
// text of an errno value. One definition each, so parsers agree with writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

[[nodiscard]] constexpr char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] std::string LowerAscii(std::string_view text);

[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);
[[nodiscard]] bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);

// Space or horizontal tab: the optional whitespace (OWS) around field values.
[[nodiscard]] constexpr bool IsSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Without leading and trailing spaces and tabs.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);

// tchar of RFC 9110: the bytes of field names, methods, parameter names and
// unquoted parameter values.
[[nodiscard]] bool IsTokenChar(char c);
// A non-empty run of token characters.
[[nodiscard]] bool IsToken(std::string_view text);

// The value of a hexadecimal digit, or -1.
[[nodiscard]] int HexValue(char c);

// Appends `n` in `base` (lower-case digits), zero-padded to `min_digits`.
void AppendNumber(std::string& out, std::uint64_t n, int base = 10, std::size_t min_digits = 1);

// Percent-escapes every byte a URL path can't hold as itself ("?", "#", "%",
// spaces, quotes, parentheses, bytes outside ASCII), so a decoded path written
// back into a Location or a link names the same resource.
[[nodiscard]] std::string EscapePath(std::string_view path);

// errno as text, e.g. "No such file or directory".
[[nodiscard]] std::string ErrnoText(int err);

} // namespace http
