/*
 * Turns a transcript's text into timed cues, or into a sentence saying why it is refused.
 * ParseTranscript settles the format from the first line, and the reader for that format cuts the
 * lines into blocks at blank lines. Each cue block is split into a timing line and its text, which
 * Reader::cue checks against the cue before it and appends. Problems travel as an optional string
 * in which nullopt means "go on"; the first one ends the reading, and no partial transcript comes
 * out.
 */
#include "handler/transcript.hpp"

#include <charconv>
#include <optional>
#include <span>

#include <fmt/format.h>

namespace handler {

namespace {

// A view into the text being parsed, which must outlive it; cues hold their own copies.
struct Line {
    std::string_view text;
    std::size_t number = 0; // counted from 1, as an editor shows it
};

// Lines end in CR LF, LF or CR alike.
std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        lines.push_back({text.substr(0, end), ++number});
        if (end == std::string_view::npos) {
            break;
        }
        // CR LF has to count as one end; taken as two, it would put a blank line after every line
        // and part each cue from its text.
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text.remove_prefix(end + (crlf ? 2 : 1));
    }
    return lines;
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Takes plain digits filling the whole view, so a sign, a space or an empty part gives nullopt.
// The cap of 12 digits keeps hours turned into seconds (below 3.6e15) far inside 64 bits.
std::optional<std::int64_t> digitsValue(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.size() > 12 || ec != std::errc() ||
        end != digits.data() + digits.size() || digits.front() == '-' || digits.front() == '+') {
        return std::nullopt;
    }
    return value;
}

// "[hh:]mm:ss.ttt" (WebVTT, hours optional) or "hh:mm:ss,ttt" (SRT).
std::optional<double> cueTime(std::string_view text, TranscriptFormat format) {
    const char mark = format == TranscriptFormat::WebVTT ? '.' : ',';
    const std::size_t dot = text.rfind(mark);
    // The mark and exactly three digits must end the text: in "00:01.500" the mark is at 5 of 9
    // characters, leaving 4.
    if (dot == std::string_view::npos || text.size() - dot != 4) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> millis = digitsValue(text.substr(dot + 1));
    std::string_view clock = text.substr(0, dot);
    std::vector<std::string_view> parts;
    for (std::size_t colon = clock.find(':'); colon != std::string_view::npos;
         colon = clock.find(':')) {
        parts.push_back(clock.substr(0, colon));
        clock.remove_prefix(colon + 1);
    }
    parts.push_back(clock);
    // SRT must write its hours but may use one digit ("1:02:03,500"); WebVTT may leave them out,
    // yet needs two digits or more when they are there.
    const bool vtt_shape = parts.size() == 2 || (parts.size() == 3 && parts[0].size() >= 2);
    const bool srt_shape = parts.size() == 3;
    if (!millis || !(format == TranscriptFormat::WebVTT ? vtt_shape : srt_shape)) {
        return std::nullopt;
    }
    std::int64_t seconds = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::optional<std::int64_t> value = digitsValue(parts[i]);
        const bool is_hours = parts.size() == 3 && i == 0;
        if (!value || (!is_hours && (parts[i].size() != 2 || *value > 59))) {
            return std::nullopt;
        }
        // Each part shifts the sum by 60: "01:02:03.500" goes 1, 62, 3723 and comes out as 3723.5.
        seconds = seconds * 60 + *value;
    }
    return static_cast<double>(seconds) + static_cast<double>(*millis) / 1000.0;
}

// The cue's words as a reader sees them: tags ("<v Ann>", "<i>") left out
// and the few character references the formats use read.
std::string plainText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass, so text made by a reference is not read again: "&amp;lt;" becomes "&lt;", not "<".
    // A "<" with no ">" after it on the line and an "&" that starts no listed reference stay as
    // they are.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            const std::size_t end = text.find('>', i);
            if (end != std::string_view::npos) {
                i = end;
                continue;
            }
        }
        if (text[i] == '&') {
            static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
                {"&amp;", "&"},
                {"&lt;", "<"},
                {"&gt;", ">"},
                {"&nbsp;", "\xC2\xA0"},
                {"&lrm;", "\xE2\x80\x8E"},
                {"&rlm;", "\xE2\x80\x8F"},
                {"&quot;", "\""}};
            bool read = false;
            for (const auto& [reference, character] : kReferences) {
                if (text.substr(i).starts_with(reference)) {
                    out.append(character);
                    // One short of the reference's length, since the loop's own step passes the
                    // last character.
                    i += reference.size() - 1;
                    read = true;
                    break;
                }
            }
            if (read) {
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

class Reader {
public:
    Reader(std::vector<Line> lines, TranscriptFormat format)
        : lines_(std::move(lines))
        , format_(format) {}

    // The blocks between blank lines from `at` on, each read by `block`.
    template <class Block>
    std::optional<std::string> eachBlock(std::size_t at, const Block& block) {
        while (at < lines_.size()) {
            if (trimmed(lines_[at].text).empty()) {
                ++at;
                continue;
            }
            // The line at `at` is not blank, so a block has at least one line and callers may read
            // block[0] unchecked.
            std::size_t end = at;
            while (end < lines_.size() && !trimmed(lines_[end].text).empty()) {
                ++end;
            }
            if (std::optional<std::string> problem =
                    block(std::span<const Line>(lines_).subspan(at, end - at))) {
                return problem;
            }
            at = end;
        }
        return std::nullopt;
    }

    // A timing line and the text after it, as the next cue.
    std::optional<std::string> cue(const Line& timing, std::span<const Line> text) {
        // Counts the cues accepted so far, not the number an SRT file writes, so messages stay
        // right when the file's numbering is off.
        const std::size_t index = cues_.size() + 1;
        const std::size_t arrow = timing.text.find("-->");
        const std::string where = fmt::format("Cue {} (line {})", index, timing.number);
        if (arrow == std::string_view::npos) {
            return where + " has no \"-->\" between its times.";
        }
        const std::string_view after = trimmed(timing.text.substr(arrow + 3));
        const std::optional<double> start = cueTime(trimmed(timing.text.substr(0, arrow)), format_);
        // The end time stops at the first space or tab; what follows, such as WebVTT's
        // "align:start", is ignored.
        const std::optional<double> end =
            cueTime(after.substr(0, after.find_first_of(" \t")), format_);
        if (!start || !end) {
            return where + (format_ == TranscriptFormat::WebVTT
                                ? " has a time that is not hh:mm:ss.ttt."
                                : " has a time that is not hh:mm:ss,ttt.");
        }
        if (*end <= *start) {
            return where + " ends before it starts.";
        }
        // Equal starts and overlapping cues pass; only a step back in start time is refused.
        if (!cues_.empty() && *start < cues_.back().Start) {
            return where + " starts before the cue before it.";
        }
        std::string words;
        for (const Line& line : text) {
            // With the blank line between two cues left out, both land in one block, and the
            // second's timing would otherwise become words of the first.
            if (line.text.find("-->") != std::string_view::npos) {
                return fmt::format("Line {} holds \"-->\" inside a cue's text.", line.number);
            }
            if (!words.empty()) {
                words.push_back('\n');
            }
            words += plainText(line.text);
        }
        cues_.push_back({.Start = *start, .End = *end, .Text = std::move(words)});
        return std::nullopt;
    }

    std::vector<Cue> cues_;
    // The blocks handed out are spans over this vector, so it must not change while eachBlock
    // runs.
    std::vector<Line> lines_;

private:
    TranscriptFormat format_;
};

// The word must stand alone: "NOTE" and "NOTE text" match, "NOTES" does not.
bool startsWord(std::string_view line, std::string_view word) {
    return line.starts_with(word) &&
           (line.size() == word.size() || line[word.size()] == ' ' || line[word.size()] == '\t');
}

std::expected<Transcript, std::string> readWebVTT(std::vector<Line> lines) {
    Reader reader(std::move(lines), TranscriptFormat::WebVTT);
    std::size_t at = 1;
    while (at < reader.lines_.size() && !trimmed(reader.lines_[at].text).empty()) {
        ++at; // the header's own lines
    }
    std::optional<std::string> problem = reader.eachBlock(at, [&](std::span<const Line> block) {
        const std::string_view first = block[0].text;
        if (startsWord(first, "NOTE") || startsWord(first, "STYLE") ||
            startsWord(first, "REGION")) {
            return std::optional<std::string>();
        }
        if (first.find("-->") != std::string_view::npos) {
            return reader.cue(block[0], block.subspan(1));
        }
        // A first line without an arrow is taken as the cue's identifier, so the times must be on
        // a second line; this check also guards block[1] below.
        if (block.size() < 2) {
            return std::optional<std::string>(
                fmt::format("Line {} is neither a cue nor a note.", block[0].number));
        }
        return reader.cue(block[1], block.subspan(2));
    });
    if (problem) {
        return std::unexpected(*std::move(problem));
    }
    return Transcript{.Format = TranscriptFormat::WebVTT, .Cues = std::move(reader.cues_)};
}

std::expected<Transcript, std::string> readSRT(std::vector<Line> lines) {
    Reader reader(std::move(lines), TranscriptFormat::SRT);
    std::optional<std::string> problem = reader.eachBlock(0, [&](std::span<const Line> block) {
        // The number only has to be digits; its value and order are not compared with anything.
        if (!digitsValue(trimmed(block[0].text)) || block.size() < 2) {
            return std::optional<std::string>(fmt::format(
                "Line {} should be a cue's number followed by its times.", block[0].number));
        }
        return reader.cue(block[1], block.subspan(2));
    });
    if (problem) {
        return std::unexpected(*std::move(problem));
    }
    return Transcript{.Format = TranscriptFormat::SRT, .Cues = std::move(reader.cues_)};
}

} // namespace

std::string_view TranscriptType(TranscriptFormat format) {
    return format == TranscriptFormat::WebVTT ? "text/vtt" : "application/x-subrip";
}

std::string_view TranscriptExtension(TranscriptFormat format) {
    return format == TranscriptFormat::WebVTT ? ".vtt" : ".srt";
}

std::expected<Transcript, std::string> ParseTranscript(std::string_view text) {
    if (text.size() > kMaxTranscriptBytes) {
        return std::unexpected("The transcript is larger than 16 MB.");
    }
    // A UTF-8 byte order mark would hide "WEBVTT" from the format check, and stand before the
    // first cue's number in SRT.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    std::vector<Line> lines = splitLines(text);
    // trimmed leaves line ends alone, so a text of nothing but line ends passes here and is
    // refused below for having no cues.
    if (lines.empty() || trimmed(text).empty()) {
        return std::unexpected("The transcript is empty.");
    }
    const bool webvtt = startsWord(lines[0].text, "WEBVTT");
    auto read = webvtt ? readWebVTT(std::move(lines)) : readSRT(std::move(lines));
    if (read && read->Cues.empty()) {
        return std::unexpected("The transcript has no cues.");
    }
    return read;
}

} // namespace handler
