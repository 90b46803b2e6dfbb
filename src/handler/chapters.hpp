// Chapters of an episode: the list a podcaster types on the episode page,
// uploads as a JSON chapters file (the Podcast Index format) or carries in the
// audio file itself, checked the same way whatever its source, and written
// back as the JSON file apps read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// The type chapters files are served with, and the one the feed names.
inline constexpr std::string_view kChaptersType = "application/json+chapters";
// A chapters file this long holds thousands of chapters; more is no list.
inline constexpr std::size_t kMaxChaptersFileBytes = 1U << 20;

struct Chapter {
    double StartTime = 0; // seconds from the start
    std::string Title;
    std::string URL; // "" for none
    std::string Img; // "" for none
    std::optional<double> EndTime;
    bool TOC = true; // false: a marker apps leave out of the table of contents
};

// The list read from a JSON chapters file, or the reason it is refused
// ("Chapter 3 has no title."). Times must be ascending and, when the
// episode's length is known, within it.
[[nodiscard]] std::expected<std::vector<Chapter>, std::string>
ParseChaptersFile(std::string_view json, std::optional<std::int64_t> duration);

// Why the list can't be kept, or nothing when it can: every title non-empty,
// start times ascending and within `duration` (when known), links and images
// http or https addresses.
[[nodiscard]] std::optional<std::string> ChaptersProblem(const std::vector<Chapter>& chapters,
                                                         std::optional<std::int64_t> duration);

// The JSON chapters file of the list, version 1.2.0.
[[nodiscard]] std::string WriteChaptersFile(const std::vector<Chapter>& chapters);

// A time as typed: "83", "1:23", "1:02:03", with an optional fraction
// ("1:23.5"); nothing when it is none of those.
[[nodiscard]] std::optional<double> ParseChapterTime(std::string_view text);

// "1:23" or "1:02:03", with the fraction when there is one: how a start
// time is shown in the editor, read back by ParseChapterTime.
[[nodiscard]] std::string FormatChapterTime(double seconds);

} // namespace handler
