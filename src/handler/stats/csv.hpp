// Comma-separated values as RFC 4180 has them: CRLF line ends, and fields
// holding a comma, a double quote or a line break quoted, quotes doubled.
// A field a spreadsheet would run as a formula (it begins with '=', '+', '-',
// '@', a tab or a carriage return) is made text by a leading apostrophe, as
// OWASP advises against CSV injection: a title is anyone's to write.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace handler::stats {

[[nodiscard]] std::string CsvField(std::string_view text);

// Appends one record (its fields, then CRLF) to `out`.
void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields);

} // namespace handler::stats
