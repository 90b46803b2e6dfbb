// Transcripts of an episode, uploaded as WebVTT or SRT: recognised and checked
// (well-formed cues, start times ascending) before they are stored, and read
// back as the cues a page shows.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

enum class TranscriptFormat { WebVTT, SRT };

// A transcript this long covers days of speech; more is no transcript.
inline constexpr std::size_t kMaxTranscriptBytes = 16U << 20;

// "text/vtt" or "application/x-subrip".
[[nodiscard]] std::string_view TranscriptType(TranscriptFormat format);
// ".vtt" or ".srt".
[[nodiscard]] std::string_view TranscriptExtension(TranscriptFormat format);

struct Cue {
    double Start = 0; // seconds
    double End = 0;
    std::string Text; // the lines of the cue, markup left out
};

struct Transcript {
    TranscriptFormat Format = TranscriptFormat::WebVTT;
    std::vector<Cue> Cues;
};

// The transcript in `text`, or the reason it is refused ("Cue 4 (line 17)
// ends before it starts."). A file whose first line is "WEBVTT" is WebVTT;
// anything else is read as SRT.
[[nodiscard]] std::expected<Transcript, std::string> ParseTranscript(std::string_view text);

} // namespace handler
