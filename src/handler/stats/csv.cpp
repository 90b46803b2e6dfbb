/*
 * Builds CSV text: each field is escaped on its own, then joined with commas into a record that is
 * appended to the caller's string.
 */
#include "handler/stats/csv.hpp"

namespace handler::stats {

namespace {

bool startsAFormula(std::string_view text) {
    return !text.empty() &&
           std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

} // namespace

std::string CsvField(std::string_view text) {
    const bool quote = text.find_first_of(",\"\r\n") != std::string_view::npos;
    std::string field;
    if (quote) {
        field += '"';
    }
    // The apostrophe goes in after the opening quote, so it is part of the field's content: =a,b
    // becomes "'=a,b".
    if (startsAFormula(text)) {
        field += '\'';
    }
    for (const char c : text) {
        if (c == '"') {
            field += '"';
        }
        field += c;
    }
    if (quote) {
        field += '"';
    }
    return field;
}

// An empty list of fields still appends a bare CRLF.
void AppendCsvRecord(std::string& out, std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (const std::string_view field : fields) {
        if (!first) {
            out += ',';
        }
        out += CsvField(field);
        first = false;
    }
    out += "\r\n";
}

} // namespace handler::stats
