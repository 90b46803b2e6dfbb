// Values of the form "type; name=value; name="quoted value"": Content-Type
// (RFC 9110, section 8.3.1) and the Content-Disposition of form parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct MediaParameter {
    std::string name; // lower case
    std::string value;
};

struct MediaType {
    // "multipart/form-data" for a Content-Type, "form-data" for a disposition;
    // lower case.
    std::string type;
    std::vector<MediaParameter> parameters;

    // The value of the parameter `name` (lower case), or nullptr.
    [[nodiscard]] const std::string* parameter(std::string_view name) const;
};

// A Content-Type value: "type/subtype" and its parameters. Nullopt when it
// is malformed or names one parameter twice: two different boundaries or
// charsets for one body would be ambiguous.
[[nodiscard]] std::optional<MediaType> ParseMediaType(std::string_view value);

// A disposition value ("form-data; name=\"a\"; filename=\"b.mp3\""): a token
// and its parameters, with the same rules.
[[nodiscard]] std::optional<MediaType> ParseDisposition(std::string_view value);

} // namespace http
