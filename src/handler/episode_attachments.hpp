// The parts of the episode form beyond its audio and image: the chapter list
// typed in the editor or uploaded as a chapters file, and the transcript.
// Each is checked whole before anything is stored, stored under the upload
// tree like every upload, and named by the row only once it is complete.
#pragma once

#include "handler/chapters.hpp"
#include "handler/error.hpp"
#include "handler/media_store.hpp"
#include "http/form.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace handler {

// The chapter rows of the editor ("chapter_start_1", "chapter_title_1",
// "chapter_url_1", "chapter_img_1", …), in their order, wholly empty rows
// left out; or why a row can't be read ("Chapter 2's start time …").
[[nodiscard]] std::expected<std::vector<Chapter>, std::string>
ReadChapterEditor(const http::FormValues& values);

// What the form changes of an episode's chapters and transcript: the row's
// new file names (see store::EpisodeAttachments), and the files stored for
// them, to be removed again if the row is not written.
struct AttachmentChanges {
    store::EpisodeAttachments attached;
    std::vector<std::string> stored;
};

// Why the form's chapters, transcript or guests are refused, and which one.
struct AttachmentProblem {
    std::string message;
    bool transcript = false;
    bool guests = false; // neither: the chapters
};

// Reads, checks and stores what the form says: a chapters file ("chapters_file")
// over the editor's rows; the rows, when the form showed them
// ("chapters_form") and they differ from `current` (the stored list); `from_audio` (read from a new
// audio file) when the form leaves the list as it was or empty; a transcript file
// ("transcript_file"), or its removal ("remove_transcript"); the guests' rows when the form showed
// them ("guests_form"). `duration` is the episode's length when known.
[[nodiscard]] std::expected<AttachmentChanges, AttachmentProblem>
StoreAttachments(MediaStore& media,
                 http::Request& r,
                 const std::vector<Chapter>& current,
                 const std::vector<Chapter>& from_audio,
                 std::optional<std::int64_t> duration);

} // namespace handler
