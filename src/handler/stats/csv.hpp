// Comma-separated values as RFC 4180 has them: CRLF line ends, and fields
// holding a comma, a double quote or a line break quoted, quotes doubled.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace handler::stats {

[[nodiscard]] std::string CsvField(std::string_view text);

// Appends one record (its fields, then CRLF) to `out`.
void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields);

} // namespace handler::stats
