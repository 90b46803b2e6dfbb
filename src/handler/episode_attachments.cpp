#include "handler/episode_attachments.hpp"

#include "handler/listener_view.hpp"
#include "handler/transcript.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include <fmt/format.h>
#include <unistd.h>

namespace handler {

namespace {

// The form's parts of a chapter row, by the name's stem.
constexpr std::string_view kRowFields[] = {
    "chapter_start_", "chapter_title_", "chapter_url_", "chapter_img_"};

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

bool sameChapters(const std::vector<Chapter>& a, const std::vector<Chapter>& b) {
    return std::ranges::equal(a, b, [](const Chapter& x, const Chapter& y) {
        return x.StartTime == y.StartTime && x.Title == y.Title && x.URL == y.URL &&
               x.Img == y.Img && x.EndTime == y.EndTime && x.TOC == y.TOC;
    });
}

// The whole of an uploaded file, when it holds at most `cap` bytes.
std::optional<std::string> fileBytes(const http::FormFile& file, std::size_t cap) {
    if (file.size() > cap) {
        return std::nullopt;
    }
    if (file.in_memory()) {
        return std::string(file.memory());
    }
    return ReadDescriptor(file.spool_fd(), static_cast<std::size_t>(file.size()));
}

// A file made here stored as uploads are: a unique name, whole or not at all.
Result<std::string>
storeMade(MediaStore& media, std::string_view bytes, std::string name, std::string_view category) {
    http::FormFile made;
    made.filename = std::move(name);
    made.append_memory(bytes);
    return media.StoreUpload(made, category);
}

// The list the form asks for, or nothing when it leaves the stored one as it is.
std::expected<std::optional<std::vector<Chapter>>, std::string>
chosenChapters(http::Request& r,
               const std::vector<Chapter>& current,
               const std::vector<Chapter>& from_audio,
               std::optional<std::int64_t> duration) {
    if (auto file = r.form_file("chapters_file")) {
        const std::optional<std::string> bytes = fileBytes(**file, kMaxChaptersFileBytes);
        if (!bytes) {
            return std::unexpected("The chapters file is larger than 1 MB.");
        }
        auto parsed = ParseChaptersFile(*bytes, duration);
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return std::optional(*std::move(parsed));
    }
    auto typed = ReadChapterEditor(r.form_values());
    if (!typed) {
        return std::unexpected(std::move(typed.error()));
    }
    if ((typed->empty() || sameChapters(*typed, current)) && !from_audio.empty()) {
        return std::optional(from_audio);
    }
    if (sameChapters(*typed, current)) {
        return std::nullopt;
    }
    if (std::optional<std::string> problem = ChaptersProblem(*typed, duration)) {
        return std::unexpected(*std::move(problem));
    }
    return std::optional(*std::move(typed));
}

} // namespace

std::expected<std::vector<Chapter>, std::string> ReadChapterEditor(const http::FormValues& values) {
    std::map<std::int64_t, std::array<std::string, 4>> rows;
    for (const auto& [name, value] : values) {
        for (std::size_t field = 0; field < std::size(kRowFields); ++field) {
            const std::string_view stem = kRowFields[field];
            if (!name.starts_with(stem)) {
                continue;
            }
            std::int64_t index = 0;
            const char* end = name.data() + name.size();
            const auto [ptr, ec] = std::from_chars(name.data() + stem.size(), end, index);
            if (ec == std::errc() && ptr == end) {
                rows[index][field] = trimmed(value);
            }
        }
    }
    std::vector<Chapter> chapters;
    for (const auto& [index, row] : rows) {
        if (std::ranges::all_of(row, [](const std::string& part) { return blank(part); })) {
            continue;
        }
        const std::optional<double> start = ParseChapterTime(row[0]);
        if (!start) {
            return std::unexpected(
                fmt::format("Chapter {}'s start time \"{}\" is not a time such as 1:23 or 1:02:03.",
                            chapters.size() + 1,
                            row[0]));
        }
        chapters.push_back({.StartTime = *start,
                            .Title = row[1],
                            .URL = row[2],
                            .Img = row[3],
                            .EndTime = std::nullopt,
                            .TOC = true});
    }
    return chapters;
}

std::expected<AttachmentChanges, AttachmentProblem>
StoreAttachments(MediaStore& media,
                 http::Request& r,
                 const std::vector<Chapter>& current,
                 const std::vector<Chapter>& from_audio,
                 std::optional<std::int64_t> duration) {
    AttachmentChanges changes;
    auto chapters = chosenChapters(r, current, from_audio, duration);
    if (!chapters) {
        return std::unexpected(AttachmentProblem{std::move(chapters.error()), false});
    }
    // A transcript is read whole before the chapters are stored, so a
    // refused one leaves nothing behind.
    std::optional<std::pair<std::string, TranscriptFormat>> transcript;
    if (auto file = r.form_file("transcript_file")) {
        const std::optional<std::string> bytes = fileBytes(**file, kMaxTranscriptBytes);
        auto parsed = bytes ? ParseTranscript(*bytes)
                            : std::unexpected(std::string("The transcript is larger than 16 MB."));
        if (!parsed) {
            return std::unexpected(AttachmentProblem{"Transcript: " + parsed.error(), true});
        }
        transcript.emplace(*bytes, parsed->Format);
    }
    if (*chapters) {
        if ((*chapters)->empty()) {
            changes.attached.ChaptersPath = "";
        } else {
            auto stored =
                storeMade(media, WriteChaptersFile(**chapters), "chapters.json", "chapters");
            if (!stored) {
                return std::unexpected(AttachmentProblem{stored.error().message, false});
            }
            changes.stored.push_back(*stored);
            changes.attached.ChaptersPath = *std::move(stored);
        }
    }
    if (transcript) {
        auto stored = storeMade(media,
                                transcript->first,
                                "transcript" + std::string(TranscriptExtension(transcript->second)),
                                "transcripts");
        if (!stored) {
            for (const std::string& path : changes.stored) {
                media.Remove(path);
            }
            return std::unexpected(AttachmentProblem{stored.error().message, true});
        }
        changes.stored.push_back(*stored);
        changes.attached.TranscriptPath = *std::move(stored);
    } else if (r.form_value("remove_transcript") == "on") {
        changes.attached.TranscriptPath = "";
    }
    return changes;
}

} // namespace handler
