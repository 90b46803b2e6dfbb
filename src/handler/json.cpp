/*
 * Builds JSON by appending to strings, in two separate ways that share one escaper. JSONObject
 * collects encoded members and joins them without whitespace, escaping names and text for a script
 * element. JSONWriter streams indented output, calling beforeValue ahead of each key, value and
 * opening bracket to place commas and line breaks; has_items_ holds one flag per open container,
 * and after_key_ keeps a value on its key's line.
 */
#include "handler/json.hpp"

#include "handler/utf8.hpp"

#include <charconv>

namespace handler {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

void appendControl(std::string& out, unsigned char c) {
    constexpr std::string_view kHex = "0123456789abcdef";
    switch (c) {
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
}

} // namespace

void AppendJSONString(std::string& out, std::string_view text, JSONPlace place) {
    constexpr std::string_view kHex = "0123456789abcdef";
    const bool script = place == JSONPlace::Script;
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t length = MultiByteSequenceLength(text, i);
            const std::string_view sequence = text.substr(i, length);
            // No well-formed sequence starts here. Skipping a single byte keeps valid text right
            // after it, and each bad byte gets its own replacement.
            if (length == 0) {
                out += script ? std::string_view("\\ufffd") : kReplacement;
                ++i;
            } else if (script && (sequence == "\u2028" || sequence == "\u2029")) {
                out += sequence == "\u2028" ? "\\u2028" : "\\u2029";
                i += length;
            } else {
                out.append(sequence);
                i += length;
            }
            continue;
        }
        if (c < 0x20) {
            appendControl(out, c);
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (script && (c == '<' || c == '>' || c == '&')) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    out.push_back('"');
}

std::string JSONString(std::string_view text) {
    std::string out;
    AppendJSONString(out, text, JSONPlace::Script);
    return out;
}

JSONObject& JSONObject::Text(std::string_view name, std::string_view value) {
    if (!value.empty()) {
        members_.emplace_back(std::string(name), JSONString(value));
    }
    return *this;
}

// Str copies this text as it is, so it must be valid JSON already escaped for a script.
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
        // Before the first member the text holds just the opening brace.
        if (out.size() > 1) {
            out.push_back(',');
        }
        AppendJSONString(out, name, JSONPlace::Script);
        out.push_back(':');
        out.append(value);
    }
    out.push_back('}');
    return out;
}

void JSONWriter::newLine() {
    out_.push_back('\n');
    out_.append(2 * has_items_.size(), ' ');
}

// The key's own call has already placed the comma and line, so the value after it just clears the
// flag. With no container open, nothing is written.
void JSONWriter::beforeValue() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) {
        return;
    }
    if (has_items_.back()) {
        out_.push_back(',');
    }
    has_items_.back() = true;
    newLine();
}

// beforeValue must run before the push: it marks the parent as having items, not the new
// container.
void JSONWriter::open(char bracket) {
    beforeValue();
    out_.push_back(bracket);
    has_items_.push_back(false);
}

// The level is popped before newLine so the bracket lines up with the parent: closing a container
// at depth 2 indents by 2 spaces. An empty one gets no line break and stays "[]" or "{}". Closing
// the outermost container ends the text with a newline.
void JSONWriter::close(char bracket) {
    const bool had_items = !has_items_.empty() && has_items_.back();
    if (!has_items_.empty()) {
        has_items_.pop_back();
    }
    if (had_items) {
        newLine();
    }
    out_.push_back(bracket);
    if (has_items_.empty()) {
        out_.push_back('\n');
    }
}

void JSONWriter::BeginObject() {
    open('{');
}

void JSONWriter::EndObject() {
    close('}');
}

void JSONWriter::BeginArray() {
    open('[');
}

void JSONWriter::EndArray() {
    close(']');
}

void JSONWriter::Key(std::string_view name) {
    beforeValue();
    AppendJSONString(out_, name);
    out_ += ": ";
    after_key_ = true;
}

void JSONWriter::String(std::string_view text) {
    beforeValue();
    AppendJSONString(out_, text);
}

void JSONWriter::Int(std::int64_t value) {
    beforeValue();
    // The longest value, the int64 minimum, takes 20 characters, so to_chars cannot run out of
    // room.
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, end);
}

void JSONWriter::Bool(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

void JSONWriter::Null() {
    beforeValue();
    out_ += "null";
}

void JSONWriter::Field(std::string_view name, std::string_view text) {
    Key(name);
    String(text);
}

void JSONWriter::Field(std::string_view name, std::int64_t value) {
    Key(name);
    Int(value);
}

void JSONWriter::Field(std::string_view name, bool value) {
    Key(name);
    Bool(value);
}

void JSONWriter::Field(std::string_view name, const std::optional<std::int64_t>& value) {
    Key(name);
    if (value) {
        Int(*value);
    } else {
        Null();
    }
}

} // namespace handler
