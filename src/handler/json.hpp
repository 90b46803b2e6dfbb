// JSON texts: a small writer for the export (objects, arrays, strings,
// numbers, booleans and null, indented two spaces a level), the public
// pages' documents (JSON-LD, oEmbed), and string escaping that always yields
// valid UTF-8 JSON whatever bytes a stored text holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace handler {

// Where a JSON text goes: a file of its own, or inside an HTML script element.
enum class JSONPlace { File, Script };

// Appends `text` as a JSON string, quotes included: '"', '\' and control
// characters are escaped, bytes that are not well-formed UTF-8 become U+FFFD.
// In a script "<", ">", "&" and the line and paragraph separators are \u
// escapes too (so "</script>" can never end the element, and older script
// parsers see no line end), and U+FFFD is one as well, keeping it ASCII.
void AppendJSONString(std::string& out, std::string_view text, JSONPlace place = JSONPlace::File);

// `text` as a quoted JSON string that may sit inside a script element.
[[nodiscard]] std::string JSONString(std::string_view text);

// A JSON object built member by member, in the order added, for a script.
class JSONObject {
public:
    // A string member; left out when `value` is empty.
    JSONObject& Text(std::string_view name, std::string_view value);
    // A member whose value is already JSON (a nested object, a number).
    JSONObject& Raw(std::string_view name, std::string_view json);
    JSONObject& Number(std::string_view name, long long value);

    [[nodiscard]] std::string Str() const;

private:
    std::vector<std::pair<std::string, std::string>> members_;
};

// Writes into a caller-owned string. A value inside an object follows its
// Key; the caller keeps begins and ends paired.
class JSONWriter {
public:
    explicit JSONWriter(std::string& out)
        : out_(out) {}

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view name);

    void String(std::string_view text);
    void Int(std::int64_t value);
    void Bool(bool value);
    void Null();

    // A key and its value in one call; an empty optional writes null.
    void Field(std::string_view name, std::string_view text);

    void Field(std::string_view name, const char* text) { Field(name, std::string_view(text)); }

    void Field(std::string_view name, std::int64_t value);
    void Field(std::string_view name, bool value);
    void Field(std::string_view name, const std::optional<std::int64_t>& value);

private:
    // A comma before every value but a container's first, then its line.
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void newLine();

    std::string& out_;
    std::vector<bool> has_items_; // per open container
    bool after_key_ = false;
};

} // namespace handler
