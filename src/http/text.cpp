/*
 * Provides the text helpers behind header fields and links: ASCII case folding, trimming, token
 * checks, number and hex conversion, path escaping and errno text. They keep no changing state,
 * and those that take a view read it byte by byte. StartsWithIgnoreCase builds on
 * EqualsIgnoreCase, and IsToken on a table computed at compile time.
 */
#include "http/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

namespace http {

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = LowerAscii(c);
    }
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal reads as many bytes from b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerAscii(x) == LowerAscii(y);
           });
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimSpace(std::string_view text) {
    while (!text.empty() && IsSpaceOrTab(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpaceOrTab(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

namespace {

// Every field name of every request and answer is checked against this.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        // The view leaves out the literal's closing NUL, so byte 0 is not a token character.
        table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                       std::string_view::npos;
    }
    return table;
}();

} // namespace

bool IsTokenChar(char c) {
    // A plain char may be negative, and bytes from 0x80 up would then index before the table.
    return kTokenChars[static_cast<unsigned char>(c)];
}

bool IsToken(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return IsTokenChar(c); });
}

void AppendNumber(std::string& out, std::uint64_t n, int base, std::size_t min_digits) {
    // Room for the longest case, a 64-bit value in base 2. min_digits pads on the left: 10 in base
    // 16 with 4 gives 000a.
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
    const auto length = static_cast<std::size_t>(end - digits);
    if (length < min_digits) {
        out.append(min_digits - length, '0');
    }
    out.append(digits, length);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Folding first lets one range serve both cases: F becomes f and gives 15.
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

namespace {

// Unreserved characters and the path delimiters that read the same escaped or
// not; "!", "'", "(", ")" and "*" are escaped too, so a link stays safe in any
// quoting context it lands in.
bool keptInPath(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos;
}

} // namespace

std::string EscapePath(std::string_view path) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (keptInPath(c)) {
            out.push_back(c);
            continue;
        }
        // Unsigned, so the shift cannot give a negative index: byte 0xC3 becomes %C3 and a space
        // %20.
        auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

} // namespace http
