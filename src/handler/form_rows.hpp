// Lists a page edits row by row without a script: fields numbered by the row
// ("chapter_title_3"), read back into rows in their order.
#pragma once

#include "http/form.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// The rows of the fields named `stem` + number, one text per stem in the
// order of `stems` (trimmed; "" when not sent), by row number; rows whose
// texts are all empty are left out. One pass over the values, whatever
// numbers they carry.
[[nodiscard]] std::vector<std::vector<std::string>>
FormRows(const http::FormValues& values, std::span<const std::string_view> stems);

} // namespace handler
