/*
 * Parses header values made of a type and "; name=value" parameters. Both public parsers go
 * through parseTyped and differ only in the check they pass for the part before the first ";". The
 * parameter readers share one string_view by reference, each removing what it has read, so the
 * next starts where the last stopped. Any failure discards the whole value, never returning part
 * of it.
 */
#include "http/media_type.hpp"

#include "http/text.hpp"

namespace http {

namespace {

bool isTSpecial(char c) {
    return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

// A quoted string starting after its opening quote. A backslash escapes only
// a special character: old browsers send Windows paths such as "C:\x\a.mp3"
// unescaped, and those backslashes are meant literally.
std::optional<std::string> readQuoted(std::string_view& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        // Stepping over the backslash here keeps an escaped quote from ending the string: a\"b
        // reads as a"b.
        if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
            ++i;
            c = s[i];
        }
        out.push_back(c);
    }
    // The closing quote never came; `s` is left unconsumed, and the callers give up.
    return std::nullopt;
}

std::size_t tokenLength(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && IsTokenChar(s[n])) {
        ++n;
    }
    return n;
}

// One "name=value" at the start of `s`, consuming it.
std::optional<MediaParameter> readParameter(std::string_view& s) {
    std::size_t name_end = tokenLength(s);
    if (name_end == 0) {
        return std::nullopt;
    }
    MediaParameter param{LowerAscii(s.substr(0, name_end)), {}};
    // Trimming here and after the "=" accepts spaces around it, as in "a = b".
    s = TrimSpace(s.substr(name_end));
    if (s.empty() || s.front() != '=') {
        return std::nullopt;
    }
    s = TrimSpace(s.substr(1));
    if (!s.empty() && s.front() == '"') {
        s.remove_prefix(1);
        auto quoted = readQuoted(s);
        if (!quoted) {
            return std::nullopt;
        }
        param.value = std::move(*quoted);
        return param;
    }
    std::size_t value_end = tokenLength(s);
    // An unquoted value can't be empty: "a=" fails, while a="" succeeds with an empty string.
    if (value_end == 0) {
        return std::nullopt;
    }
    param.value = std::string(s.substr(0, value_end));
    s.remove_prefix(value_end);
    return param;
}

// The "; name=value" list after the type.
std::optional<std::vector<MediaParameter>> parseParameters(std::string_view s) {
    std::vector<MediaParameter> params;
    for (;;) {
        s = TrimSpace(s);
        if (s.empty()) {
            return params;
        }
        // Also catches leftovers after a parameter, such as the y in a="x"y.
        if (s.front() != ';') {
            return std::nullopt;
        }
        s = TrimSpace(s.substr(1));
        if (s.empty()) {
            return params; // a trailing ";" is harmless
        }
        auto param = readParameter(s);
        if (!param) {
            return std::nullopt;
        }
        // A repeated name rejects the whole list. Names are already in lower case, so "a=1; A=2"
        // counts as a repeat.
        for (const MediaParameter& seen : params) {
            if (seen.name == param->name) {
                return std::nullopt;
            }
        }
        params.push_back(std::move(*param));
    }
}

template <class ValidType>
std::optional<MediaType> parseTyped(std::string_view value, ValidType valid_type) {
    std::size_t semi = value.find(';');
    std::string_view type = TrimSpace(value.substr(0, semi));
    if (!valid_type(type)) {
        return std::nullopt;
    }
    // The substring keeps its ";", which parseParameters expects before each parameter.
    auto params =
        parseParameters(semi == std::string_view::npos ? std::string_view{} : value.substr(semi));
    if (!params) {
        return std::nullopt;
    }
    return MediaType{LowerAscii(type), std::move(*params)};
}

} // namespace

const std::string* MediaType::parameter(std::string_view name) const {
    for (const MediaParameter& param : parameters) {
        // An exact comparison against names stored in lower case, so `name` must be given in lower
        // case.
        if (param.name == name) {
            return &param.value;
        }
    }
    return nullptr;
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
    return parseTyped(value, [](std::string_view type) {
        std::size_t slash = type.find('/');
        return slash != std::string_view::npos && IsToken(type.substr(0, slash)) &&
               IsToken(type.substr(slash + 1));
    });
}

std::optional<MediaType> ParseDisposition(std::string_view value) {
    return parseTyped(value, [](std::string_view type) { return IsToken(type); });
}

} // namespace http
