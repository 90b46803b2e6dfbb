/*
 * Builds two kinds of chart as inline SVG strings: a small line, and a larger chart of bars with a
 * dashed line drawn over them. Both first find the highest value and then map values to pixels
 * against it, turned upside down because SVG's y axis grows downward. Text from the caller is
 * escaped before it enters the markup, while numbers are formatted directly. Nothing is kept
 * between calls, and an empty series still yields a complete svg element.
 */
#include "handler/stats/drawing.hpp"

#include "handler/render.hpp"
#include "handler/words.hpp"
#include "http/response.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace handler::stats {

namespace {

constexpr int kSparkWidth = 120;
constexpr int kSparkHeight = 24;
constexpr int kChartWidth = 720;
constexpr int kChartHeight = 220;
constexpr int kLeft = 48; // room for the value scale
constexpr int kRight = 8;
constexpr int kTop = 12;
constexpr int kBottom = 28; // room for the dates

// The smallest of 1, 2, 5 × 10^n at or above `value`, so scale lines fall on round numbers.
std::int64_t roundedUp(std::int64_t value) {
    // Tries 1, 2, 5, 10, 20, 50 and so on, so 130 gives 200 and 50 stays 50. A value of zero or
    // less gives 1, so the result can be used as a divisor.
    std::int64_t step = 1;
    while (true) {
        for (const std::int64_t factor : {1, 2, 5}) {
            if (step * factor >= value) {
                return step * factor;
            }
        }
        step *= 10;
    }
}

} // namespace

std::string Sparkline(std::span<const std::int64_t> daily, std::string_view label) {
    std::string out = fmt::format(
        R"(<svg class="sparkline" width="{0}" height="{1}" viewBox="0 0 {0} {1}" role="img" aria-label="{2}">)",
        kSparkWidth,
        kSparkHeight,
        http::EscapeHTML(label, http::Escaping::kAsTemplates));
    if (!daily.empty()) {
        // The floor of 1 keeps the division below defined when every day is zero.
        const std::int64_t peak = std::max<std::int64_t>(1, *std::ranges::max_element(daily));
        // Points run from x = 1 to x = 119, leaving a pixel free at each side. A single day has no
        // gap to divide by, so its step is 0.
        const double step = daily.size() > 1 ? static_cast<double>(kSparkWidth - 2) /
                                                   static_cast<double>(daily.size() - 1)
                                             : 0.0;
        std::string points;
        for (std::size_t i = 0; i < daily.size(); ++i) {
            const double x = 1 + step * static_cast<double>(i);
            // Zero lands on y = 22 and the peak on y = 2, which keeps the stroke inside the
            // 24-pixel box. Negative values are drawn as zero.
            const double y =
                (kSparkHeight - 2) - (kSparkHeight - 4) *
                                         static_cast<double>(std::max<std::int64_t>(0, daily[i])) /
                                         static_cast<double>(peak);
            fmt::format_to(std::back_inserter(points), "{}{:.1f},{:.1f}", i ? " " : "", x, y);
        }
        fmt::format_to(
            std::back_inserter(out),
            R"(<polyline fill="none" stroke="currentColor" stroke-width="1.5" points="{}"/>)",
            points);
    }
    out += "</svg>";
    return out;
}

std::string
DailyChart(std::span<const ChartDay> days, std::string_view title, std::string_view id) {
    std::int64_t total = 0;
    std::int64_t peak = 0;
    for (const ChartDay& day : days) {
        total += day.downloads;
        // Bars and line share one scale, so the peak must cover both series, or the larger one
        // would leave the plot.
        peak = std::max({peak, day.downloads, day.listeners});
    }
    const std::int64_t scale = roundedUp(std::max<std::int64_t>(peak, 1));
    // Escaped once and used for both the element ids and aria-labelledby, which must match exactly
    // for the title and description to be found.
    const std::string safe_id = http::EscapeHTML(id, http::Escaping::kAsTemplates);
    std::string out = fmt::format(
        R"(<svg class="daily-chart" width="100%" viewBox="0 0 {0} {1}" role="img" aria-labelledby="{2}-title {2}-desc">)"
        R"(<title id="{2}-title">{3}</title><desc id="{2}-desc">{4} in {5}; the highest day had {6}.</desc>)",
        kChartWidth,
        kChartHeight,
        safe_id,
        http::EscapeHTML(title, http::Escaping::kAsTemplates),
        CountOf(total, "download", "downloads"),
        CountOf(static_cast<std::int64_t>(days.size()), "day", "days"),
        peak);
    const int plot_width = kChartWidth - kLeft - kRight;
    const int plot_height = kChartHeight - kTop - kBottom;
    // Maps 0 to the bottom of the plot (y = 192) and the full scale to its top (y = 12). With a
    // scale of 200, a value of 130 lies 117 pixels up, at y = 75.
    const auto yOf = [&](std::int64_t value) {
        return kTop + plot_height -
               static_cast<double>(plot_height) * static_cast<double>(value) /
                   static_cast<double>(scale);
    };
    // A scale of 1 has no whole middle line.
    std::vector<std::int64_t> marks{0, scale};
    // Whole-number division, so a scale of 5 gets its middle mark at 2. The line is drawn at the
    // value its label shows, not at half the height.
    if (scale >= 2) {
        marks.insert(marks.begin() + 1, scale / 2);
    }
    for (const std::int64_t value : marks) {
        fmt::format_to(
            std::back_inserter(out),
            R"(<line class="grid" x1="{0}" x2="{1}" y1="{2:.1f}" y2="{2:.1f}" stroke="currentColor" stroke-opacity="0.2"/>)"
            R"(<text x="{3}" y="{4:.1f}" text-anchor="end" font-size="11" fill="currentColor">{5}</text>)",
            kLeft,
            kChartWidth - kRight,
            yOf(value),
            kLeft - 6,
            yOf(value) + 4,
            value);
    }
    // With no days, the slot width would divide by zero and the last index would wrap around, so
    // only the scale is drawn.
    if (!days.empty()) {
        // Each day owns an equal slot. Its bar fills the middle 80 percent, and its point on the
        // line sits at the slot's centre, above the bar.
        const double slot = static_cast<double>(plot_width) / static_cast<double>(days.size());
        // Gathered during the loop and written after it, because SVG paints later elements on top
        // and the line must not be hidden by bars.
        std::string line;
        for (std::size_t i = 0; i < days.size(); ++i) {
            const double x = kLeft + slot * static_cast<double>(i);
            if (days[i].downloads > 0) {
                const double y = yOf(days[i].downloads);
                fmt::format_to(
                    std::back_inserter(out),
                    R"(<rect class="downloads" x="{:.1f}" y="{:.1f}" width="{:.1f}" height="{:.1f}" fill="currentColor" fill-opacity="0.55"/>)",
                    x + slot * 0.1,
                    y,
                    slot * 0.8,
                    kTop + plot_height - y);
            }
            fmt::format_to(std::back_inserter(line),
                           "{}{:.1f},{:.1f}",
                           i ? " " : "",
                           x + slot / 2,
                           yOf(days[i].listeners));
        }
        fmt::format_to(
            std::back_inserter(out),
            R"(<polyline class="listeners" fill="none" stroke="currentColor" stroke-width="2" stroke-dasharray="4 2" points="{}"/>)",
            line);
        // For 30 days these are indexes 0, 15 and 29. The outer dates are anchored to the plot's
        // edges so their text stays inside the picture, and the middle one is centred under its
        // own bar.
        const std::size_t dates[] = {0, days.size() / 2, days.size() - 1};
        const char* anchors[] = {"start", "middle", "end"};
        for (std::size_t m = 0; m < 3; ++m) {
            const double x = m == 0   ? kLeft
                             : m == 2 ? kChartWidth - kRight
                                      : kLeft + slot * (static_cast<double>(dates[m]) + 0.5);
            fmt::format_to(
                std::back_inserter(out),
                R"(<text x="{:.1f}" y="{}" text-anchor="{}" font-size="11" fill="currentColor">{}</text>)",
                x,
                kChartHeight - 8,
                anchors[m],
                http::EscapeHTML(days[dates[m]].date, http::Escaping::kAsTemplates));
        }
    }
    out += "</svg>";
    return out;
}

} // namespace handler::stats
