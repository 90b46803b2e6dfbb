// URL-encoded key/value pairs, as in query strings and form bodies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Decodes "a=1&b=x+y" into pairs in order; "+" is a space, %XX is a byte.
// Malformed escapes are kept as they stand rather than failing the whole form.
[[nodiscard]] FormValues ParseUrlEncoded(std::string_view text);

// The first value named `name`, or nullptr.
[[nodiscard]] const std::string* FindValue(const FormValues& values, std::string_view name);

} // namespace http
