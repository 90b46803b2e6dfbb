// JSON texts the public pages publish (JSON-LD, oEmbed): strings escaped so
// that a document can also sit inside an HTML script element.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace handler {

// `text` as a quoted JSON string. "<", ">" and "&" are written as \u escapes,
// so "</script>" can never end the element a document is placed in; bytes
// that are not UTF-8 become U+FFFD, so every parser reads the result.
[[nodiscard]] std::string JSONString(std::string_view text);

// A JSON object built member by member, in the order added.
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

} // namespace handler
