// Server-drawn charts of the statistics pages, as inline SVG text: small
// enough to send with every page, readable without scripts, and labelled for
// screen readers (the page also shows the same numbers as a table).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace handler::stats {

// A line of daily values, oldest first, 120 by 24 pixels; `label` becomes
// its accessible name.
[[nodiscard]] std::string Sparkline(std::span<const std::int64_t> daily, std::string_view label);

struct ChartDay {
    std::string date; // "2026-12-21"
    std::int64_t downloads = 0;
    std::int64_t listeners = 0;
};

// Daily downloads as bars and listeners as a line, oldest day first, with a
// value scale and the first, middle and last dates. `id` must be unique in
// the page: the title and description are referenced by it.
[[nodiscard]] std::string
DailyChart(std::span<const ChartDay> days, std::string_view title, std::string_view id);

} // namespace handler::stats
