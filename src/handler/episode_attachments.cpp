/*
 * Turns the attachment fields of an episode form into stored files and the values the episode's
 * row should take. StoreAttachments works in two phases: it first settles the chapters, the
 * transcript and the guests, returning at the first one refused, and only then writes files,
 * chapters before transcript. Through both phases a chapter list is in one of three states: absent
 * for no change, empty for clearing, filled for replacing. The row itself is not written here, so
 * the caller still has to do that with the result.
 */
#include "handler/episode_attachments.hpp"

#include "handler/credits.hpp"
#include "handler/form_rows.hpp"
#include "handler/listener_view.hpp"
#include "handler/transcript.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <unistd.h>

namespace handler {

namespace {

// The form's parts of a chapter row, by the name's stem.
constexpr std::string_view kRowFields[] = {
    "chapter_start_", "chapter_title_", "chapter_url_", "chapter_img_"};

// Compares all six fields in order, so the same chapters in another order count as a change.
// chosenChapters relies on this to tell an edited list from one sent back untouched.
bool sameChapters(const std::vector<Chapter>& a, const std::vector<Chapter>& b) {
    return std::ranges::equal(a, b, [](const Chapter& x, const Chapter& y) {
        return x.StartTime == y.StartTime && x.Title == y.Title && x.URL == y.URL &&
               x.Img == y.Img && x.EndTime == y.EndTime && x.TOC == y.TOC;
    });
}

// The whole of an uploaded file, when it holds at most `cap` bytes.
std::optional<std::string> fileBytes(const http::FormFile& file, std::size_t cap) {
    // The size is checked before any byte is copied, so a file over the cap costs no memory here.
    // A file of exactly `cap` bytes passes.
    if (file.size() > cap) {
        return std::nullopt;
    }
    // An upload is either held in memory or spooled to a descriptor, and the two need different
    // reads.
    if (file.in_memory()) {
        return std::string(file.memory());
    }
    return ReadDescriptor(file.spool_fd(), static_cast<std::size_t>(file.size()));
}

// A file made here stored as uploads are: a unique name, whole or not at all.
Result<std::string>
storeMade(MediaStore& media, std::string_view bytes, std::string name, std::string_view category) {
    // Wrapping the bytes as a form file lets generated content go through the same StoreUpload
    // call as an upload.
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
    // An uploaded file is looked at first and returns either way, so typed rows and chapters from
    // the audio count only without one.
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
    // The rows are the form's only when it showed them: a form of another
    // tool leaves the list as it is.
    auto typed = r.form_value("chapters_form") == "1"
                     ? ReadChapterEditor(r.form_values())
                     : std::expected<std::vector<Chapter>, std::string>(current);
    if (!typed) {
        return std::unexpected(std::move(typed.error()));
    }
    // With no rows, or rows equal to the stored list, chapters from new audio win. Three stored
    // chapters sent back unchanged with five in the audio give the five; one edited title keeps
    // the typed rows.
    if ((typed->empty() || sameChapters(*typed, current)) && !from_audio.empty()) {
        return std::optional(from_audio);
    }
    // This comes before the check on purpose: a stored list sent back unchanged is not checked
    // against the duration again.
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
    std::vector<Chapter> chapters;
    for (std::vector<std::string>& row : FormRows(values, kRowFields)) {
        const std::optional<double> start = ParseChapterTime(row[0]);
        if (!start) {
            // The number counts the rows accepted so far plus this one: after two good rows, a bad
            // third is reported as chapter 3.
            return std::unexpected(
                fmt::format("Chapter {}'s start time \"{}\" is not a time such as 1:23 or 1:02:03.",
                            chapters.size() + 1,
                            row[0]));
        }
        chapters.push_back({.StartTime = *start,
                            .Title = std::move(row[1]),
                            .URL = std::move(row[2]),
                            .Img = std::move(row[3]),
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
        // Both flags false marks the problem as the chapters'.
        return std::unexpected(AttachmentProblem{std::move(chapters.error()), false, false});
    }
    // A transcript is read whole before the chapters are stored, so a
    // refused one leaves nothing behind.
    std::optional<std::pair<std::string, TranscriptFormat>> transcript;
    if (auto file = r.form_file("transcript_file")) {
        const std::optional<std::string> bytes = fileBytes(**file, kMaxTranscriptBytes);
        auto parsed = bytes ? ParseTranscript(*bytes)
                            : std::unexpected(std::string("The transcript is larger than 16 MB."));
        if (!parsed) {
            return std::unexpected(AttachmentProblem{"Transcript: " + parsed.error(), true, false});
        }
        transcript.emplace(*bytes, parsed->Format);
    }
    // The guests are the form's only when it showed them.
    if (r.form_value("guests_form") == "1") {
        auto guests = ReadGuests(r.form_values());
        if (!guests) {
            return std::unexpected(AttachmentProblem{std::move(guests.error()), false, true});
        }
        changes.attached.Guests = *std::move(guests);
    }
    // The outer value is known to be present by now; this tests the optional inside it. Without a
    // list ChaptersPath keeps its initial value, while an empty list sets it to "".
    if (*chapters) {
        if ((*chapters)->empty()) {
            changes.attached.ChaptersPath = "";
        } else {
            auto stored =
                storeMade(media, WriteChaptersFile(**chapters), "chapters.json", "chapters");
            if (!stored) {
                return std::unexpected(AttachmentProblem{stored.error().message, false, false});
            }
            // The path is copied here before the next line moves it away, so these two lines can't
            // be swapped.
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
            // The chapters file may already be stored by now, and the caller gets only the
            // problem, not the paths, so it must be removed here.
            for (const std::string& path : changes.stored) {
                media.Remove(path);
            }
            return std::unexpected(AttachmentProblem{stored.error().message, true, false});
        }
        changes.stored.push_back(*stored);
        // A new transcript wins over a ticked removal box, which is read only when no file came.
        changes.attached.TranscriptPath = *std::move(stored);
    } else if (r.form_value("remove_transcript") == "on") {
        changes.attached.TranscriptPath = "";
    }
    return changes;
}

} // namespace handler
