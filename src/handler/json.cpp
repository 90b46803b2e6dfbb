#include "handler/json.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace handler {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8Length(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    std::uint32_t least = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2, least = 0x80, code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, least = 0x800, code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, least = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

} // namespace

std::string JSONString(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    while (!text.empty()) {
        const char c = text[0];
        const std::size_t length = utf8Length(text);
        if (length == 0) {
            out.append("\\ufffd");
            text.remove_prefix(1);
            continue;
        }
        if (length > 1) {
            const std::string_view sequence = text.substr(0, length);
            // Line and paragraph separators end a line in older script parsers.
            if (sequence == "\u2028" || sequence == "\u2029") {
                out.append(sequence == "\u2028" ? "\\u2028" : "\\u2029");
            } else {
                out.append(sequence);
            }
            text.remove_prefix(length);
            continue;
        }
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        case '<':
        case '>':
        case '&':
            out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(c)));
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(c)));
            } else {
                out.push_back(c);
            }
        }
        text.remove_prefix(1);
    }
    out.push_back('"');
    return out;
}

JSONObject& JSONObject::Text(std::string_view name, std::string_view value) {
    if (!value.empty()) {
        members_.emplace_back(std::string(name), JSONString(value));
    }
    return *this;
}

JSONObject& JSONObject::Raw(std::string_view name, std::string_view json) {
    members_.emplace_back(std::string(name), std::string(json));
    return *this;
}

JSONObject& JSONObject::Number(std::string_view name, long long value) {
    members_.emplace_back(std::string(name), std::to_string(value));
    return *this;
}

std::string JSONObject::Str() const {
    std::string out = "{";
    for (const auto& [name, value] : members_) {
        if (out.size() > 1) {
            out.push_back(',');
        }
        out.append(JSONString(name));
        out.push_back(':');
        out.append(value);
    }
    out.push_back('}');
    return out;
}

} // namespace handler
