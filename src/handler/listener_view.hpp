// What listeners get beside an episode's audio, as the pages that show it
// read it: the show notes as HTML, the chapter list and the transcript's
// cues, each read from what the store and the upload tree keep.
#pragma once

#include "handler/chapters.hpp"
#include "handler/transcript.hpp"
#include "store/store.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handler {

// The episode's description rendered (see RenderShowNotes); "" when it has none.
[[nodiscard]] std::string EpisodeNotesHTML(const store::Episode& episode);
// The show's description rendered the same way.
[[nodiscard]] std::string ShowNotesHTML(const store::User& show);

struct ChapterView {
    double Start = 0; // seconds
    std::string Title;
    std::string Link;  // "" for none; an http or https address
    std::string Image; // "" for none; an http or https address
};

struct CueView {
    double Start = 0; // seconds
    std::string Text;
};

// The episode's chapters, in order; empty when it has none or its file
// can't be read. Markers kept out of the table of contents are left out.
[[nodiscard]] std::vector<ChapterView> EpisodeChapters(const std::filesystem::path& upload_root,
                                                       const store::Episode& episode);
// The transcript's cues, in order; empty when it has none or its file can't be read.
[[nodiscard]] std::vector<CueView> EpisodeTranscriptCues(const std::filesystem::path& upload_root,
                                                         const store::Episode& episode);

// The public, stable addresses of an episode's chapters and transcript
// (link + "/chapters/12.json", link + "/transcripts/12.vtt"); "" when it
// has none.
[[nodiscard]] std::string ChaptersURL(std::string_view link, const store::Episode& episode);
[[nodiscard]] std::string TranscriptURL(std::string_view link, const store::Episode& episode);
// The type of the episode's transcript file, by its stored name.
[[nodiscard]] std::optional<TranscriptFormat> StoredTranscriptFormat(const store::Episode& episode);

// The episode's stored chapter list, as the editor shows it (markers
// included); empty when it has none or the file can't be read.
[[nodiscard]] std::vector<Chapter> StoredChapters(const std::filesystem::path& upload_root,
                                                  const store::Episode& episode);

// The first `size` bytes of the file open at `fd`, read from its start;
// nothing when it is shorter or can't be read.
[[nodiscard]] std::optional<std::string> ReadDescriptor(int fd, std::size_t size);

// The whole of a stored upload, when it is a plain file inside the tree of
// at most `cap` bytes.
[[nodiscard]] std::optional<std::string> ReadStoredFile(const std::filesystem::path& upload_root,
                                                        std::string_view upload_path,
                                                        std::size_t cap);

} // namespace handler
