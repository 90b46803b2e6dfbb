/*
 * Gathers numbered form fields into rows. Each name is tried against every stem, the text after
 * the stem is read as the row number, and the trimmed value goes into that row's slot for the
 * stem. The map keeps rows sorted by number.
 */
#include "handler/form_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>

namespace handler {

namespace {

std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

} // namespace

std::vector<std::vector<std::string>> FormRows(const http::FormValues& values,
                                               std::span<const std::string_view> stems) {
    // Keyed by number, not indexed by it: a field numbered 1000000 costs one entry, not a million.
    std::map<std::int64_t, std::vector<std::string>> rows;
    for (const auto& [name, value] : values) {
        for (std::size_t field = 0; field < stems.size(); ++field) {
            if (!name.starts_with(stems[field])) {
                continue;
            }
            std::int64_t index = 0;
            const char* end = name.data() + name.size();
            const auto [ptr, ec] = std::from_chars(name.data() + stems[field].size(), end, index);
            // The number must fill the rest of the name: with the stem "chapter_title_",
            // "chapter_title_3x" stops at the x and is skipped.
            if (ec == std::errc() && ptr == end) {
                std::vector<std::string>& row = rows[index];
                row.resize(stems.size());
                row[field] = trimmed(value);
            }
        }
    }
    std::vector<std::vector<std::string>> kept;
    for (auto& [index, row] : rows) {
        if (std::ranges::any_of(row, [](const std::string& text) { return !text.empty(); })) {
            kept.push_back(std::move(row));
        }
    }
    return kept;
}

} // namespace handler
