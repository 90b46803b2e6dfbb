/*
 * Reads and writes podcast chapters as JSON, checks a chapter list against its episode, and
 * converts chapter times between seconds and text. Reading goes in two passes: each list item is
 * first checked for the types of its members and turned into a Chapter, then ChaptersProblem
 * judges the values and the order of the whole list. The first problem found ends the work, and no
 * partial list is returned. Writing does no checks of its own, so a list should have passed
 * ChaptersProblem before it gets there. The functions share no state.
 */
#include "handler/chapters.hpp"

#include "handler/credits.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace handler {

namespace {

namespace json = boost::json;

// Chapters are counted from 1, as the podcaster sees them in the list.
std::string chapterProblem(std::size_t index, std::string_view what) {
    // The text in `what` continues a sentence, so index 0 with "has no title." gives "Chapter 1
    // has no title."
    return fmt::format("Chapter {} {}", index + 1, what);
}

bool blank(std::string_view text) {
    // An empty text also ends in npos, so it counts as blank like one made of spaces and line
    // breaks.
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The JSON library keeps integers and fractions as separate kinds, so 90 and 90.5 arrive
// differently and both must be accepted. A number in quotes is a string and gives nullopt.
std::optional<double> number(const json::value& value) {
    if (value.is_int64()) {
        return static_cast<double>(value.get_int64());
    }
    if (value.is_uint64()) {
        return static_cast<double>(value.get_uint64());
    }
    if (value.is_double()) {
        return value.get_double();
    }
    return std::nullopt;
}

// An optional text member: "" when absent, nothing when it is no text.
std::optional<std::string> optionalText(const json::object& object, std::string_view key) {
    const json::value* found = object.if_contains(key);
    if (found == nullptr || found->is_null()) {
        return std::string();
    }
    if (!found->is_string()) {
        return std::nullopt;
    }
    return std::string(found->get_string());
}

// Checks kinds, not values: a negative start or an empty title gets through here and is left to
// ChaptersProblem. `index` counts from 0 and serves the messages alone.
std::expected<Chapter, std::string> readChapter(const json::value& value, std::size_t index) {
    if (!value.is_object()) {
        return std::unexpected(chapterProblem(index, "is not an object."));
    }
    const json::object& object = value.get_object();
    Chapter chapter;
    const json::value* start = object.if_contains("startTime");
    // A missing, null or non-numeric start all end up as nullopt and share one message.
    const std::optional<double> start_time = start ? number(*start) : std::nullopt;
    if (!start_time) {
        return std::unexpected(chapterProblem(index, "has no \"startTime\" in seconds."));
    }
    chapter.StartTime = *start_time;
    // A null end counts as absent, while an end of another non-numeric kind refuses the chapter.
    if (const json::value* end = object.if_contains("endTime"); end && !end->is_null()) {
        chapter.EndTime = number(*end);
        if (!chapter.EndTime) {
            return std::unexpected(chapterProblem(index, "has an \"endTime\" that is no number."));
        }
    }
    const std::optional<std::string> title = optionalText(object, "title");
    const std::optional<std::string> url = optionalText(object, "url");
    const std::optional<std::string> img = optionalText(object, "img");
    if (!title || !url || !img) {
        return std::unexpected(
            chapterProblem(index, "has a \"title\", \"url\" or \"img\" that is no text."));
    }
    chapter.Title = *title;
    chapter.URL = *url;
    chapter.Img = *img;
    // Unlike the other members, a "toc" that is no boolean is ignored, and the chapter keeps its
    // default.
    if (const json::value* toc = object.if_contains("toc"); toc && toc->is_bool()) {
        chapter.TOC = toc->get_bool();
    }
    return chapter;
}

} // namespace

// Returns the first problem as a sentence, or nullopt when the list can be kept; an empty list
// passes. Without a duration, the checks against the episode's end are skipped.
std::optional<std::string> ChaptersProblem(const std::vector<Chapter>& chapters,
                                           std::optional<std::int64_t> duration) {
    for (std::size_t i = 0; i < chapters.size(); ++i) {
        const Chapter& chapter = chapters[i];
        if (blank(chapter.Title)) {
            return chapterProblem(i, "has no title.");
        }
        // Finiteness comes first because NaN would pass every comparison below, and
        // FormatChapterTime casts its argument to an integer.
        if (!std::isfinite(chapter.StartTime) || chapter.StartTime < 0) {
            return chapterProblem(i, "starts before the episode does.");
        }
        // Equal starts are refused too. The message passes `i` unchanged because the previous
        // chapter's number, counted from 1, is exactly `i`: at i = 2 it reads "Chapter 3 must
        // start after chapter 2".
        if (i > 0 && chapter.StartTime <= chapters[i - 1].StartTime) {
            return chapterProblem(i,
                                  fmt::format("must start after chapter {} (at {}).",
                                              i,
                                              FormatChapterTime(chapters[i - 1].StartTime)));
        }
        // A start equal to the duration is refused: in a 600 second episode 599.5 passes and 600
        // does not.
        if (duration && chapter.StartTime >= static_cast<double>(*duration)) {
            return chapterProblem(i,
                                  fmt::format("starts at {}, after the episode ends ({}).",
                                              FormatChapterTime(chapter.StartTime),
                                              FormatChapterTime(static_cast<double>(*duration))));
        }
        // An end may equal its own start or the duration. It is not compared with the next
        // chapter's start, so overlapping chapters pass.
        if (chapter.EndTime &&
            (!std::isfinite(*chapter.EndTime) || *chapter.EndTime < chapter.StartTime ||
             (duration && *chapter.EndTime > static_cast<double>(*duration)))) {
            return chapterProblem(i, "ends before it starts or after the episode ends.");
        }
        if (!chapter.URL.empty() && !WebAddress(chapter.URL)) {
            return chapterProblem(i, "has a link that is not an http or https address.");
        }
        if (!chapter.Img.empty() && !WebAddress(chapter.Img)) {
            return chapterProblem(i, "has an image that is not an http or https address.");
        }
    }
    return std::nullopt;
}

std::expected<std::vector<Chapter>, std::string>
ParseChaptersFile(std::string_view text, std::optional<std::int64_t> duration) {
    // Checked before parsing, so an oversized text costs no parse and no memory for its document.
    if (text.size() > kMaxChaptersFileBytes) {
        return std::unexpected("The chapters file is larger than 1 MB.");
    }
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 8; // the format nests three deep
    const json::value document =
        json::parse(json::string_view(text.data(), text.size()), ec, {}, options);
    if (ec) {
        return std::unexpected("The chapters file is not JSON (" + ec.message() + ").");
    }
    const json::object* root = document.if_object();
    const json::value* list = root ? root->if_contains("chapters") : nullptr;
    if (list == nullptr || !list->is_array()) {
        return std::unexpected(std::string("The chapters file has no \"chapters\" list."));
    }
    std::vector<Chapter> chapters;
    chapters.reserve(list->get_array().size());
    for (const json::value& item : list->get_array()) {
        // Each accepted item adds one chapter, so the size so far is also the index of the item
        // being read.
        auto chapter = readChapter(item, chapters.size());
        if (!chapter) {
            return std::unexpected(std::move(chapter.error()));
        }
        chapters.push_back(*std::move(chapter));
    }
    if (std::optional<std::string> problem = ChaptersProblem(chapters, duration)) {
        return std::unexpected(*std::move(problem));
    }
    return chapters;
}

std::string WriteChaptersFile(const std::vector<Chapter>& chapters) {
    json::array list;
    list.reserve(chapters.size());
    for (const Chapter& chapter : chapters) {
        json::object item;
        // Whole seconds stay integers, as most files write them.
        if (chapter.StartTime == std::floor(chapter.StartTime) && chapter.StartTime < 1e15) {
            // The 1e15 bound keeps the cast well inside the range of int64, where converting a
            // larger double could be undefined.
            item["startTime"] = static_cast<std::int64_t>(chapter.StartTime);
        } else {
            item["startTime"] = chapter.StartTime;
        }
        item["title"] = chapter.Title;
        // Empty links and images are left out; optionalText reads an absent member back as an
        // empty text.
        if (!chapter.URL.empty()) {
            item["url"] = chapter.URL;
        }
        if (!chapter.Img.empty()) {
            item["img"] = chapter.Img;
        }
        if (chapter.EndTime) {
            item["endTime"] = *chapter.EndTime;
        }
        // Written only when false, so a chapter with the flag set has no "toc" member.
        if (!chapter.TOC) {
            item["toc"] = false;
        }
        list.push_back(std::move(item));
    }
    json::object file;
    file["version"] = "1.2.0";
    file["chapters"] = std::move(list);
    return json::serialize(file);
}

// Takes seconds, minutes:seconds or hours:minutes:seconds, with an optional fraction: "1:02:03.5"
// runs through totals of 1, 62 and 3723 and gives 3723.5. The first part has no limit of 59, so
// "90:00" is 5400.
std::optional<double> ParseChapterTime(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    double fraction = 0;
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) {
        const std::string_view digits = text.substr(dot + 1);
        // One to nine digits must follow the dot, so "5." is refused and stod below gets a short,
        // plain number.
        if (digits.empty() || digits.size() > 9 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            return std::nullopt;
        }
        fraction = std::stod("0." + std::string(digits));
        text = text.substr(0, dot);
    }
    std::int64_t total = 0;
    int parts = 0;
    while (true) {
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Minutes and seconds after a colon are two digits below 60.
        const bool bounded = parts == 0 || (part.size() == 2 && value < 60);
        // `total` is tested before it is multiplied, which keeps the next step from overflowing.
        // The end pointer must reach the end of the part, or "12x" would pass as 12. An empty part
        // refuses "", "5:" and ".5".
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value < 0 ||
            !bounded || ++parts > 3 || total > (std::int64_t{1} << 40)) {
            return std::nullopt;
        }
        total = total * 60 + value;
        if (colon == std::string_view::npos) {
            break;
        }
        text.remove_prefix(colon + 1);
    }
    return static_cast<double>(total) + fraction;
}

// Needs a finite value. 75 gives "1:15", and from 3600 on hours appear: 3723.5 gives "1:02:03.5".
std::string FormatChapterTime(double seconds) {
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    const double fraction = seconds - static_cast<double>(whole);
    std::string out = whole >= 3600
                          ? fmt::format("{}:{:02}:{:02}", whole / 3600, whole / 60 % 60, whole % 60)
                          : fmt::format("{}:{:02}", whole / 60, whole % 60);
    // A smaller fraction would round to ".000" at three decimals, so it is dropped.
    if (fraction >= 0.0005) {
        std::string digits = fmt::format("{:.3f}", fraction).substr(1); // ".500"
        while (digits.ends_with('0')) {
            digits.pop_back();
        }
        out += digits;
    }
    return out;
}

} // namespace handler
