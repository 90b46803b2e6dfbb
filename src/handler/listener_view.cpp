/*
 * Turns what the store and the upload tree hold for an episode into what its pages show. Chapters
 * and cues take the same path: the stored relative path goes through ReadStoredFile, which bounds
 * the size and hands the open descriptor to ReadDescriptor, and the bytes are then parsed and
 * moved into view structs. A missing, oversized or unparsable file ends as an empty list, so
 * callers can't tell it from an episode that has none. The URL builders read only the episode's
 * record, never the disk.
 */
#include "handler/listener_view.hpp"

#include "handler/show_notes.hpp"
#include "http/open_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler {

std::string EpisodeNotesHTML(const store::Episode& episode) {
    return RenderShowNotes(episode.Description);
}

std::string ShowNotesHTML(const store::User& show) {
    return RenderShowNotes(show.Details.Description);
}

std::optional<std::string> ReadStoredFile(const std::filesystem::path& upload_root,
                                          std::string_view upload_path,
                                          std::size_t cap) {
    // An episode without a file has an empty path and stops here. The ".." test matches anywhere,
    // so a name like "a..b.vtt" is refused too.
    if (upload_path.empty() || upload_path.starts_with('/') ||
        upload_path.find("..") != std::string_view::npos) {
        return std::nullopt;
    }
    const http::Fd root(::open(upload_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) {
        return std::nullopt;
    }
    auto file = http::OpenBeneath(root.get(), upload_path, O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // The order matters: `file` must be tested before it is dereferenced, and `st` means something
    // only once fstat has succeeded. Kind and size come from the open descriptor, so they describe
    // the very file that is read next.
    if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > cap) {
        return std::nullopt;
    }
    return ReadDescriptor(file->get(), static_cast<std::size_t>(st.st_size));
}

std::optional<std::string> ReadDescriptor(int fd, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t got = 0;
    // pread may return less than asked: with size 10 and a first read of 4, the next asks for 6
    // bytes at offset 4. A return of 0 means the file ended early, which refuses the whole read;
    // size 0 skips the loop and gives an empty string.
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n <= 0) {
            return std::nullopt;
        }
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::vector<Chapter> StoredChapters(const std::filesystem::path& upload_root,
                                    const store::Episode& episode) {
    const std::optional<std::string> file =
        ReadStoredFile(upload_root, episode.ChaptersPath, kMaxChaptersFileBytes);
    // Checked when it was stored; read again without the episode's length,
    // which a new audio file may have changed since.
    auto chapters = file ? ParseChaptersFile(*file, std::nullopt)
                         : std::expected<std::vector<Chapter>, std::string>();
    return chapters ? *std::move(chapters) : std::vector<Chapter>();
}

std::vector<ChapterView> EpisodeChapters(const std::filesystem::path& upload_root,
                                         const store::Episode& episode) {
    std::vector<ChapterView> views;
    // The loop owns the returned vector, so its strings can be moved out.
    for (Chapter& chapter : StoredChapters(upload_root, episode)) {
        if (chapter.TOC) {
            views.push_back({.Start = chapter.StartTime,
                             .Title = std::move(chapter.Title),
                             .Link = std::move(chapter.URL),
                             .Image = std::move(chapter.Img)});
        }
    }
    return views;
}

std::vector<CueView> EpisodeTranscriptCues(const std::filesystem::path& upload_root,
                                           const store::Episode& episode) {
    const std::optional<std::string> file =
        ReadStoredFile(upload_root, episode.TranscriptPath, kMaxTranscriptBytes);
    auto transcript =
        file ? ParseTranscript(*file) : std::expected<Transcript, std::string>(std::unexpected(""));
    std::vector<CueView> cues;
    if (!transcript) {
        return cues;
    }
    cues.reserve(transcript->Cues.size());
    for (Cue& cue : transcript->Cues) {
        cues.push_back({.Start = cue.Start, .Text = std::move(cue.Text)});
    }
    return cues;
}

std::optional<TranscriptFormat> StoredTranscriptFormat(const store::Episode& episode) {
    // Only the name decides here; the file isn't opened.
    if (episode.TranscriptPath.ends_with(TranscriptExtension(TranscriptFormat::WebVTT))) {
        return TranscriptFormat::WebVTT;
    }
    if (episode.TranscriptPath.ends_with(TranscriptExtension(TranscriptFormat::SRT))) {
        return TranscriptFormat::SRT;
    }
    return std::nullopt;
}

std::string ChaptersURL(std::string_view link, const store::Episode& episode) {
    if (episode.ChaptersPath.empty()) {
        return {};
    }
    return std::string(link) + "/chapters/" + std::to_string(episode.ID) + ".json";
}

std::string TranscriptURL(std::string_view link, const store::Episode& episode) {
    const std::optional<TranscriptFormat> format = StoredTranscriptFormat(episode);
    // A stored path with neither extension gets no address, just like an empty one.
    if (!format) {
        return {};
    }
    return std::string(link) + "/transcripts/" + std::to_string(episode.ID) +
           std::string(TranscriptExtension(*format));
}

} // namespace handler
