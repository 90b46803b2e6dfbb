// The dashboard and the episode changes: each reads its form, stores media
// through upload storage, writes through the store, and removes a replaced
// file only after the row that named it has changed.
#include "handler/episode.hpp"

#include "handler/audio_facts.hpp"
#include "handler/credits.hpp"
#include "handler/episode_attachments.hpp"
#include "handler/failure.hpp"
#include "handler/field_limits.hpp"
#include "handler/image_size.hpp"
#include "handler/listener_view.hpp"
#include "handler/public_pages.hpp"
#include "handler/render.hpp"
#include "handler/rss.hpp"
#include "handler/session.hpp"
#include "handler/time_zone.hpp"
#include "store/time_text.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace handler {

namespace {

// The files of one episode form held in memory; beyond it they are spooled.
constexpr std::size_t kUploadBudget = 209715200; // 200 MiB

[[nodiscard]] std::optional<int> digits(std::string_view text) {
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM", the value of a datetime-local input, as that time in
// UTC: the seconds its clock reads since 1970-01-01 00:00. Anything else
// (seconds, a zone, an impossible date) is not that form.
[[nodiscard]] std::optional<store::Time> formTime(std::string_view text) {
    if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':') {
        return std::nullopt;
    }
    auto year = digits(text.substr(0, 4));
    auto month = digits(text.substr(5, 2));
    auto day = digits(text.substr(8, 2));
    auto hour = digits(text.substr(11, 2));
    auto minute = digits(text.substr(14, 2));
    if (!year || !month || !day || !hour || !minute || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year(*year),
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    if (!date.ok()) {
        return std::nullopt;
    }
    const auto midnight = std::chrono::sys_days(date).time_since_epoch();
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(midnight).count() + *hour * 3600 +
        *minute * 60;
    return store::Utc(seconds);
}

// The "id" query parameter: the whole text a base-10 signed 64-bit integer.
[[nodiscard]] std::optional<std::int64_t> episodeID(const http::Request& r) {
    const std::string text = r.query_value("id");
    std::int64_t id = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, id);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return id;
}

// An optional positive whole number field: "" is none (0).
[[nodiscard]] std::optional<std::int64_t> optionalCount(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 1) {
        return std::nullopt;
    }
    return value;
}

[[nodiscard]] bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::ranges::find(allowed, value) != allowed.end();
}

// What a refused form says: the message, plain words beside it on what to
// do, the field it is about, and the status it is answered with.
struct formProblem {
    std::string error;
    std::string hint;
    FormField field = FormField::None;
    int status = 200;
};

// A directory field that can't be stored as sent, tied to its field.
[[nodiscard]] formProblem badDetail(std::string message, FormField field) {
    return {.error = std::move(message),
            .hint = "Correct the marked field, or leave it empty, and send the form again.",
            .field = field,
            .status = 200};
}

// The episode's directory fields, or the message that names the bad one.
[[nodiscard]] std::expected<store::EpisodeDetails, formProblem>
readEpisodeDetails(http::Request& r) {
    store::EpisodeDetails details;
    const std::optional<std::int64_t> number = optionalCount(r.form_value("episode_number"));
    if (!number) {
        return std::unexpected(
            badDetail("Episode number must be a whole number from 1 up.", FormField::Number));
    }
    const std::optional<std::int64_t> season = optionalCount(r.form_value("season_number"));
    if (!season) {
        return std::unexpected(
            badDetail("Season must be a whole number from 1 up.", FormField::Season));
    }
    details.Number = *number;
    details.Season = *season;
    details.Type = r.form_value("episode_type");
    if (!oneOf(details.Type, {"", "full", "trailer", "bonus"})) {
        return std::unexpected(
            badDetail("Episode type must be full, trailer or bonus.", FormField::EpisodeType));
    }
    details.Explicit = r.form_value("explicit");
    if (details.Explicit == "inherit") {
        details.Explicit.clear();
    }
    if (!oneOf(details.Explicit, {"", "yes", "no"})) {
        return std::unexpected(
            badDetail("Explicit must be as the podcast, yes or no.", FormField::Explicit));
    }
    return details;
}

[[nodiscard]] std::string uploadURL(std::string_view path) {
    return path.empty() ? std::string() : "/uploads/" + std::string(path);
}

[[nodiscard]] formProblem noSpace() {
    return {.error = std::string(kNoSpaceMessage),
            .hint = "Nothing was stored. The server's disk is full: ask whoever runs it to make "
                    "room, then send the form again.",
            .field = FormField::None,
            .status = 507};
}

[[nodiscard]] formProblem titleMissing() {
    return {.error = "Title is required.",
            .hint = "Give the episode a title, then send the form again.",
            .field = FormField::Title,
            .status = 200};
}

// A typed text over its cap, tied to its field.
[[nodiscard]] std::optional<formProblem> textTooLong(std::string_view title,
                                                     std::string_view description) {
    if (auto message = FieldTooLong("Title", title, FieldKind::Title)) {
        return formProblem{.error = *std::move(message),
                           .hint = "Shorten the title, then send the form again.",
                           .field = FormField::Title,
                           .status = 200};
    }
    if (auto message = FieldTooLong("Description", description, FieldKind::Description)) {
        return formProblem{.error = *std::move(message),
                           .hint = "Shorten the description, then send the form again.",
                           .field = FormField::None,
                           .status = 200};
    }
    return std::nullopt;
}

// The database's disk is full, or would be past the room kept free.
[[nodiscard]] formProblem noRoomForData() {
    return {.error = std::string(kNoRoomForDataMessage),
            .hint = "Nothing was saved. The server's disk is full: ask whoever runs it to make "
                    "room, then send the form again.",
            .field = FormField::None,
            .status = 507};
}

// A typed time the clocks of its zone skip or pass twice: which instant
// was meant can't be told, so the podcaster is asked rather than guessed for.
[[nodiscard]] formProblem
unclearTime(std::string_view typed, const LocalInstants& read, const TimeZone& zone) {
    const std::string when = fmt::format("{} on {}", typed.substr(11, 5), typed.substr(0, 10));
    std::string error =
        read.kind == LocalInstants::Kind::Missing
            ? fmt::format(
                  "{} does not exist in {}: the clocks skip it when they change from {} to {}.",
                  when,
                  zone.Name(),
                  ZoneLabel(read.before),
                  ZoneLabel(read.after))
            : fmt::format(
                  "{} happens twice in {}: once in {} and again in {}, when the clocks go back.",
                  when,
                  zone.Name(),
                  ZoneLabel(read.before),
                  ZoneLabel(read.after));
    return {.error = std::move(error),
            .hint = "Nothing was stored. Choose another time, such as an hour earlier or later, "
                    "then send the form again.",
            .field = FormField::PublishedAt,
            .status = 200};
}

// The publication time typed, read in the show's zone and stored as the
// instant it names, in UTC. An unreadable time is not reported: it silently
// becomes the current time. A time the zone's clocks skip or repeat is.
[[nodiscard]] std::expected<store::Time, formProblem> publicationTime(std::string_view text,
                                                                      const TimeZone& zone) {
    const std::optional<store::Time> typed = formTime(text);
    if (!typed) {
        return store::Now();
    }
    const LocalInstants read = zone.FromLocal(typed->seconds);
    if (read.kind != LocalInstants::Kind::Unique) {
        return std::unexpected(unclearTime(text, read, zone));
    }
    // The stored text holds years 0000 to 9999 in UTC; a zone's offset can
    // carry a time typed at either end past them.
    constexpr std::int64_t kDay = 86400;
    if (read.first < store::DaysFromCivil(0, 1, 1) * kDay ||
        read.first >= (store::DaysFromCivil(9999, 12, 31) + 1) * kDay) {
        return std::unexpected(
            formProblem{.error = "Published At must fall within the years 0000 to 9999 in UTC.",
                        .hint = "Nothing was stored. Choose another time, then send the form "
                                "again.",
                        .field = FormField::PublishedAt,
                        .status = 200});
    }
    return store::Utc(read.first);
}

// What the episode forms take from the show: the zone its times are typed
// and shown in (the one its podcaster chose, else UTC), and the brand the
// navigation shows on every signed-in page (its title, "Echomill" until it
// has one).
struct showFacts {
    const TimeZone* zone;
    std::string brand;
};

[[nodiscard]] store::Result<showFacts> showFactsOf(store::Store& store, std::int64_t user_id) {
    auto user = store.GetUser(user_id);
    if (!user) {
        return std::unexpected(std::move(user.error()));
    }
    return showFacts{.zone = &SystemTimeZones().ZoneOr(user->Details.TimeZone),
                     .brand =
                         user->PodcastTitle.empty() ? std::string("Echomill") : user->PodcastTitle};
}

// The new form as it was sent (files cannot be given back), or empty for a GET.
struct typedEpisode {
    std::string title;
    std::string description;
    std::string published_at;
    store::EpisodeDetails details; // the fields that could be read
    std::vector<Chapter> chapters; // the editor's rows that could be read
    std::vector<store::Person> guests;
};

// Where a form page is rendered, and whose room its upload check is told:
// read as the page is rendered, this form's own files not counted.
struct formPage {
    const Templates& tpl;
    const UploadLimits& limits;
    std::int64_t account;
    const UploadQuota::Hold* hold = nullptr;
    std::string zone;  // the show's, which the form's time is typed in
    std::string brand; // the show's title in the navigation
};

// The form page.
void renderForm(const formPage& page,
                http::ResponseWriter& w,
                bool editing,
                store::Episode episode,
                std::string published_at,
                formProblem problem,
                std::vector<Chapter> chapters = {}) {
    PageData data = EpisodeFormData({.Editing = editing,
                                     .Episode = episode,
                                     .Chapters = std::move(chapters),
                                     .PublishedAt = std::move(published_at),
                                     .TimeZone = page.zone,
                                     .Error = std::move(problem.error),
                                     .Hint = std::move(problem.hint),
                                     .ErrorField = problem.field,
                                     .Upload = RoomFor(page.limits, page.account, page.hold)});
    AddPersonEditor(page.tpl,
                    data,
                    "GuestRows",
                    {.people = episode.Guests,
                     .blank = 2,
                     .default_role = "guest",
                     .prefix = "guest_",
                     .label = "Guest",
                     .invalid = problem.field == FormField::Guests});
    data["PodcastTitle"] = page.brand;
    page.tpl.Render(w, "episode_form", data, problem.status);
}

void renderNewForm(const formPage& page,
                   http::ResponseWriter& w,
                   const typedEpisode& typed,
                   formProblem problem) {
    store::Episode episode;
    episode.Title = typed.title;
    episode.Description = typed.description;
    episode.Details = typed.details;
    episode.Guests = typed.guests;
    renderForm(
        page, w, false, std::move(episode), typed.published_at, std::move(problem), typed.chapters);
}

// The words and status of an upload form refused as it was read: past the
// operator's limit or the account's quota (413), or a full disk (507).
[[nodiscard]] formProblem uploadRefusal(const UploadLimits& limits, const UploadRefused& refused) {
    const int status = FormFailureStatus(refused.error);
    if (status == 507) {
        return noSpace();
    }
    if (refused.room && limits.quota != nullptr && limits.quota->Limit()) {
        return {.error = OverQuotaMessage(*refused.room, *limits.quota->Limit()),
                .hint = "Nothing was stored. Delete episodes you no longer need, or choose a "
                        "smaller file, then send the form again.",
                .field = FormField::Audio,
                .status = 413};
    }
    return {.error = TooLargeMessage(limits.max_form),
            .hint = "Nothing was stored. Choose a smaller audio file" +
                    (limits.max_form ? ": one episode's form with all its files may be up to " +
                                           MegabytesText(*limits.max_form) + "."
                                     : std::string(".")),
            .field = FormField::Audio,
            .status = status};
}

// An upload form that could not be read: the database out of reach and a
// broken body plainly, a form over a limit or a full disk on the new form
// again; an edit's refusal is said plainly too (its form needs the row).
void answerUploadRefusal(const formPage& page,
                         http::ResponseWriter& w,
                         const UploadRefused& refused,
                         bool editing) {
    if (refused.unreadable) {
        ServeUnavailable(w);
        return;
    }
    if (FormFailureStatus(refused.error) == 400) {
        http::error(w, kMalformedFormMessage, 400);
        return;
    }
    formProblem problem = uploadRefusal(page.limits, refused);
    if (editing) {
        http::error(w, problem.error, problem.status);
        return;
    }
    renderNewForm(page, w, {}, std::move(problem));
}

// Another user's episode is answered exactly like a missing one (nullopt);
// a database out of reach is an error of its own.
[[nodiscard]] store::Result<std::optional<store::Episode>>
ownedEpisode(store::Store& store, std::int64_t id, std::int64_t user_id) {
    auto episode = store.GetEpisode(id);
    if (!episode) {
        if (episode.error().not_found()) {
            return std::nullopt;
        }
        return std::unexpected(std::move(episode.error()));
    }
    if (episode->UserID != user_id) {
        return std::nullopt;
    }
    return std::optional<store::Episode>(std::move(*episode));
}

// A store failure that isn't a missing row: 503 while the database is out of
// reach (507 on a full disk), else the handler's own 500 text.
void serveStoreFailure(http::ResponseWriter& w, const store::Error& error, std::string_view text) {
    if (StoreUnavailable(error)) {
        ServeUnavailable(w, error);
        return;
    }
    http::error(w, text, 500);
}

// What a failed store says on the form: a full disk plainly, no file chosen
// in plain words, anything else under `what` ("Audio upload failed: …"),
// beside the file's field.
[[nodiscard]] formProblem
uploadFailure(std::string_view what, FormField field, const Error& error) {
    if (error.no_space()) {
        return noSpace();
    }
    // Only the audio is ever required: an image not chosen is no failure.
    if (error.no_file()) {
        return {.error = "Choose an audio file.",
                .hint = "An episode needs its audio. Choose the file with \"Choose Audio "
                        "File\", then create the episode again.",
                .field = field,
                .status = 200};
    }
    return {.error = std::string(what) + error.message,
            .hint = "Nothing was stored. Choose the file again and send the form once more.",
            .field = field,
            .status = 200};
}

// The chosen audio and image read by the probe helper before anything is
// stored: the audio's format (nullopt when none was chosen), or the form's
// message when a file is not what its field takes.
[[nodiscard]] std::expected<std::optional<AudioFormat>, formProblem>
probeChosenFiles(http::Request& r) {
    const auto refusal = [](std::string message, FormField field) {
        return formProblem{.error = std::move(message),
                           .hint = "Nothing was stored. Choose the file again, or another one, "
                                   "and send the form once more.",
                           .field = field,
                           .status = 200};
    };
    std::optional<AudioFormat> audio;
    if (auto file = r.form_file("audio_file")) {
        auto probed = ProbeAudio(**file);
        if (!probed) {
            return std::unexpected(refusal(NotAudioMessage(probed.error()), FormField::Audio));
        }
        audio = *probed;
    }
    if (auto file = r.form_file("image_file")) {
        if (auto probed = ProbeImage(**file); !probed) {
            return std::unexpected(refusal(NotImageMessage(probed.error()), FormField::Image));
        }
    }
    return audio;
}

// The file of `field` stored under `category`; nullopt when none was chosen.
[[nodiscard]] Result<std::optional<std::string>> storeChosen(EpisodeHandler& h,
                                                             http::Request& r,
                                                             std::string_view field,
                                                             std::string_view category) {
    if (auto file = r.form_file(field); !file && file.error().kind == http::ErrorKind::NoFile) {
        return std::nullopt;
    }
    auto stored = h.saveUploadedFile(r, field, category);
    if (!stored) {
        return std::unexpected(std::move(stored.error()));
    }
    return std::optional<std::string>(std::move(*stored));
}

void renderEditForm(const formPage& page,
                    http::ResponseWriter& w,
                    store::Episode episode,
                    std::string published_at,
                    formProblem problem,
                    std::vector<Chapter> chapters = {}) {
    renderForm(page,
               w,
               true,
               std::move(episode),
               std::move(published_at),
               std::move(problem),
               std::move(chapters));
}

// A refused chapter list or transcript, tied to its field.
[[nodiscard]] formProblem attachmentRefused(AttachmentProblem problem) {
    const std::string_view hint =
        problem.transcript ? "Nothing was stored. Choose a WebVTT or SRT file, or correct this "
                             "one, and send the form again."
        : problem.guests   ? "Nothing was stored. Correct the guests, then send the form again."
                           : "Nothing was stored. Correct the chapters, then send the form again.";
    return {.error = std::move(problem.message),
            .hint = std::string(hint),
            .field = problem.transcript ? FormField::Transcript
                     : problem.guests   ? FormField::Guests
                                        : FormField::Chapters,
            .status = 200};
}

// The rows of the chapter editor as typed, for a form shown again.
[[nodiscard]] std::vector<Chapter> typedChapters(http::Request& r) {
    return ReadChapterEditor(r.form_values()).value_or(std::vector<Chapter>());
}

// The guests as typed, for a form shown again.
[[nodiscard]] std::vector<store::Person> typedGuests(http::Request& r) {
    return ReadGuests(r.form_values()).value_or(std::vector<store::Person>());
}

// The edit form shown again over a refusal, with the chapter and guest rows
// as typed: saving it again must not drop the lists.
void renderTypedEdit(const formPage& page,
                     http::ResponseWriter& w,
                     http::Request& r,
                     store::Episode episode,
                     std::string published_at,
                     formProblem problem) {
    if (r.form_value("guests_form") == "1") {
        episode.Guests = typedGuests(r);
    }
    renderEditForm(
        page, w, std::move(episode), std::move(published_at), std::move(problem), typedChapters(r));
}

// The chapters a newly chosen audio file carries; none when no file was chosen.
[[nodiscard]] std::vector<Chapter> chaptersOfNewAudio(http::Request& r,
                                                      std::optional<std::int64_t> duration) {
    auto file = r.form_file("audio_file");
    return file ? ProbeAudioChapters(**file, duration) : std::vector<Chapter>();
}

// Files an edit stored that the row ended up not naming.
void removeAll(EpisodeHandler& h, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        h.removeUploadedFile(path);
    }
}

// The files an edit stored, each nullopt when none was chosen.
struct EditFiles {
    std::optional<std::string> audio;
    std::optional<std::string> image;

    void removeFrom(EpisodeHandler& h) const {
        for (const auto* stored : {&audio, &image}) {
            if (*stored) {
                h.removeUploadedFile(**stored);
            }
        }
    }
};

// Both chosen files stored, or neither: a failure takes back what was stored.
[[nodiscard]] std::expected<EditFiles, formProblem> storeEditFiles(EpisodeHandler& h,
                                                                   http::Request& r) {
    auto audio = storeChosen(h, r, "audio_file", "audio");
    if (!audio) {
        return std::unexpected(
            uploadFailure("Audio upload failed: ", FormField::Audio, audio.error()));
    }
    auto image = storeChosen(h, r, "image_file", "images");
    if (!image) {
        EditFiles{*audio, std::nullopt}.removeFrom(h);
        return std::unexpected(
            uploadFailure("Image upload failed: ", FormField::Image, image.error()));
    }
    return EditFiles{std::move(*audio), std::move(*image)};
}

// What an edit writes over the row.
struct EditedRow {
    std::string title;
    std::string description;
    store::Time published_at;
    store::EpisodeExtras extras; // without the guid, which the row decides
};

// The row change of an edit, under the row's lock: the row read again, so
// that a file another edit stored meanwhile is the one replaced (not left to
// nobody) and a delete meanwhile is a 404. The files this edit let go, once
// the change has committed; nothing when it was answered otherwise.
[[nodiscard]] std::optional<std::vector<std::string>>
commitEdit(EpisodeHandler& h,
           const formPage& page,
           http::ResponseWriter& w,
           http::Request& r,
           std::int64_t id,
           EditedRow edited,
           EditFiles& files,
           const AttachmentChanges& attached) {
    const std::unique_lock row_lock = h.EpisodeRows.Hold(id);
    auto owned = ownedEpisode(h.Store, id, UserIDFromContext(r));
    if (!owned || !*owned) {
        files.removeFrom(h);
        removeAll(h, attached.stored);
        if (!owned) {
            serveStoreFailure(w, owned.error(), "update failed");
        } else {
            http::error(w, "episode not found", 404);
        }
        return std::nullopt;
    }
    const store::Episode& episode = **owned;
    store::EpisodeExtras& extras = edited.extras;
    const std::string audio_path = files.audio.value_or(episode.AudioPath);
    // Taken only by a row without a guid: the first audio it ever had names it.
    extras.GUID = fullURL(h.BaseURL, episode.AudioPath.empty() ? audio_path : episode.AudioPath);
    // "Remove this image" leaves the row without one, unless a new image
    // was chosen: that replaces the old one as ever.
    const bool remove_image = !r.form_value("remove_image").empty();
    const std::string image_path =
        files.image.value_or(remove_image ? std::string() : episode.ImagePath);
    if (auto updated = h.Store.UpdateEpisode(id,
                                             edited.title,
                                             edited.description,
                                             audio_path,
                                             image_path,
                                             edited.published_at,
                                             extras,
                                             attached.attached);
        !updated) {
        // The row still names the old files: the new ones would belong to nobody.
        files.removeFrom(h);
        removeAll(h, attached.stored);
        if (updated.error().no_space()) {
            store::Episode shown = episode;
            shown.Title = std::move(edited.title);
            shown.Description = std::move(edited.description);
            renderTypedEdit(
                page, w, r, std::move(shown), r.form_value("published_at"), noRoomForData());
        } else {
            serveStoreFailure(w, updated.error(), "update failed");
        }
        return std::nullopt;
    }
    std::vector<std::string> let_go;
    if (audio_path != episode.AudioPath) {
        let_go.push_back(episode.AudioPath);
    }
    if (image_path != episode.ImagePath) {
        let_go.push_back(episode.ImagePath);
    }
    if (attached.attached.ChaptersPath && *attached.attached.ChaptersPath != episode.ChaptersPath) {
        let_go.push_back(episode.ChaptersPath);
    }
    if (attached.attached.TranscriptPath &&
        *attached.attached.TranscriptPath != episode.TranscriptPath) {
        let_go.push_back(episode.TranscriptPath);
    }
    return let_go;
}

// The POST of the edit form. Files are replaced only by files actually
// stored, and the old ones are removed once the row no longer names them; a
// chosen file that can't be stored fails the whole edit.
void saveEdit(EpisodeHandler& h, http::ResponseWriter& w, http::Request& r, std::int64_t id) {
    auto show = showFactsOf(h.Store, UserIDFromContext(r));
    if (!show) {
        serveStoreFailure(w, show.error(), "update failed");
        return;
    }
    // Counts the files against the quota until the edit is stored or refused.
    const std::unique_ptr<UploadQuota::Hold> hold = HoldQuota(h.Limits, r);
    const formPage page{.tpl = h.Tpl,
                        .limits = h.Limits,
                        .account = UserIDFromContext(r),
                        .hold = hold.get(),
                        .zone = show->zone->Name(),
                        .brand = show->brand};
    if (auto read = ReadUploadForm(r, kUploadBudget, h.Limits, hold.get()); !read) {
        answerUploadRefusal(page, w, read.error(), true);
        return;
    }
    const std::string title = r.form_value("title");
    const std::string description = r.form_value("description");
    const std::string published_text = r.form_value("published_at");
    auto owned = ownedEpisode(h.Store, id, UserIDFromContext(r));
    if (!owned) {
        serveStoreFailure(w, owned.error(), "update failed");
        return;
    }
    if (!*owned) {
        http::error(w, "episode not found", 404);
        return;
    }
    store::Episode& episode = **owned;
    // A refused edit shows what was typed over the files still stored.
    store::Episode shown = episode;
    shown.Title = title;
    shown.Description = description;
    if (title.empty()) {
        renderTypedEdit(page, w, r, std::move(shown), published_text, titleMissing());
        return;
    }
    // A text stored before the caps may be sent back unchanged.
    if (std::optional<formProblem> too_long =
            textTooLong(title == episode.Title ? std::string_view() : title,
                        description == episode.Description ? std::string_view() : description)) {
        renderTypedEdit(page, w, r, std::move(shown), published_text, *std::move(too_long));
        return;
    }
    auto details = readEpisodeDetails(r);
    if (!details) {
        renderTypedEdit(page, w, r, std::move(shown), published_text, std::move(details.error()));
        return;
    }
    shown.Details = *details;
    // The time sent back as the page showed it keeps the stored instant (and
    // its seconds), even where the clocks pass that minute twice.
    auto published_at =
        published_text == FormatFormDateTime(InZone(episode.PublishedAt, *show->zone))
            ? std::expected<store::Time, formProblem>(episode.PublishedAt)
            : publicationTime(published_text, *show->zone);
    if (!published_at) {
        renderTypedEdit(
            page, w, r, std::move(shown), published_text, std::move(published_at.error()));
        return;
    }
    // Typed text must not take the room the database's disk keeps free, as
    // files must not take the upload disk's; checked before any is stored.
    if (!h.DataReserve.Ensure(title.size() + description.size())) {
        renderTypedEdit(page, w, r, std::move(shown), published_text, noRoomForData());
        return;
    }
    auto probed = probeChosenFiles(r);
    if (!probed) {
        renderTypedEdit(page, w, r, std::move(shown), published_text, std::move(probed.error()));
        return;
    }
    auto files = storeEditFiles(h, r);
    if (!files) {
        renderTypedEdit(page, w, r, std::move(shown), published_text, std::move(files.error()));
        return;
    }
    // A draft stays one until published; a published episode stays published.
    store::EpisodeExtras extras{.Details = *std::move(details),
                                .GUID = {},
                                .Audio = {},
                                .Draft = episode.Draft && !r.form_value("draft").empty()};
    if (files->audio) {
        StoredAudio read = ReadStoredAudio(h.Media, *std::move(files->audio), **probed);
        files->audio = std::move(read.upload_path);
        extras.Audio = std::move(read.facts);
    }
    const std::vector<Chapter> current = StoredChapters(h.UploadDir, episode);
    const std::optional<std::int64_t> duration =
        extras.Audio ? extras.Audio->Duration : episode.Audio.Duration;
    auto attached =
        StoreAttachments(h.Media, r, current, chaptersOfNewAudio(r, duration), duration);
    if (!attached) {
        files->removeFrom(h);
        renderTypedEdit(page,
                        w,
                        r,
                        std::move(shown),
                        published_text,
                        attachmentRefused(std::move(attached.error())));
        return;
    }
    std::optional<std::vector<std::string>> let_go = commitEdit(h,
                                                                page,
                                                                w,
                                                                r,
                                                                id,
                                                                {.title = title,
                                                                 .description = description,
                                                                 .published_at = *published_at,
                                                                 .extras = std::move(extras)},
                                                                *files,
                                                                *attached);
    if (!let_go) {
        return;
    }
    for (const std::string& path : *let_go) {
        h.removeUnclaimedFile(path);
    }
    http::redirect(w, r, "/?success=episode+updated", 303);
}

// Where a new episode's form leads: the message says whether listeners have it.
[[nodiscard]] std::string createdTarget(bool draft, const store::Time& published_at) {
    if (draft) {
        return "/?success=draft+saved";
    }
    if (published_at.seconds > UnixSeconds()) {
        return "/?success=episode+scheduled";
    }
    return "/?success=episode+created";
}

} // namespace

void EpisodeHandler::ServeDashboard(http::ResponseWriter& w, http::Request& r) {
    auto user = Store.GetUser(UserIDFromContext(r));
    if (!user) {
        serveStoreFailure(w, user.error(), "user not found");
        return;
    }
    auto total = Store.CountEpisodes(user->ID);
    if (!total) {
        serveStoreFailure(w, total.error(), "failed to load episodes");
        return;
    }
    DashboardView view;
    // The messages of the last action are shown once, not on every page after.
    view.Page = PagingFor(r, "/", *total, {"success", "error"});
    auto episodes = view.Page.PastTheEnd()
                        ? store::Result<std::vector<store::Episode>>()
                        : Store.EpisodePage(user->ID, kEpisodesPerPage, view.Page.Offset());
    if (!episodes) {
        serveStoreFailure(w, episodes.error(), "failed to load episodes");
        return;
    }
    view.Episodes.reserve(episodes->size());
    const TimeZone& zone = SystemTimeZones().ZoneOr(user->Details.TimeZone);
    const std::int64_t now = UnixSeconds();
    for (store::Episode& episode : *episodes) {
        std::string image =
            uploadURL(episode.ImagePath.empty() ? user->PodcastImage : episode.ImagePath);
        view.Episodes.push_back(epView{.ID = episode.ID,
                                       .Title = std::move(episode.Title),
                                       .Description = std::move(episode.Description),
                                       .AudioPath = std::move(episode.AudioPath),
                                       .ImageURL = std::move(image),
                                       .PublishedAt = InZone(episode.PublishedAt, zone),
                                       .Audio = std::move(episode.Audio),
                                       .Draft = episode.Draft,
                                       .Scheduled = !episode.Draft && !IsPublicAt(episode, now)});
    }
    view.PodcastTitle = user->PodcastTitle.empty() ? "Echomill" : user->PodcastTitle;
    view.PodcastSlug = user->PodcastSlug;
    view.PodcastAuthor = user->PodcastAuthor;
    view.PodcastImageURL = uploadURL(user->PodcastImage);
    view.Details = user->Details;
    view.Funding = user->Funding;
    view.People = user->People;
    view.TimeZones = SystemTimeZones().Names();
    view.MovedHere = user->MovedHere;
    if (!user->PodcastImage.empty()) {
        view.CoverWarning = CoverWarning(ReadImageSize(UploadDir / user->PodcastImage));
    }
    // The page still serves when the total can't be read; it only lacks the line.
    if (auto stored = StoredMediaBytes(Store, UploadDir, user->ID)) {
        view.Storage =
            UsageLine(*stored, Limits.quota != nullptr ? Limits.quota->Limit() : std::nullopt);
    }
    view.Upload = RoomFor(Limits, user->ID);
    // Without a slug there is no feed yet, and the page says how to get one.
    view.RSSURL = user->PodcastSlug.empty() ? std::string() : BaseURL + "/rss/" + user->PodcastSlug;
    view.MovedTo = user->MovedTo;
    view.MovedAt = user->MovedAt;
    view.Public = user->Public;
    view.PublicURL = user->PodcastSlug.empty() || !user->Public.Enabled
                         ? std::string()
                         : BaseURL + PublicShowPath(user->PodcastSlug);
    PageData data = DashboardData(view);
    // The episodes come first, so a save comes back to them in sight; once
    // the show has its feed the settings below them fold away too, and a
    // refused save opens them at its message.
    data["SettingsOpen"] = PageData(user->PodcastSlug.empty() || !r.query_value("error").empty());
    AddPageLinks(Tpl, data, view.Page);
    AddPersonEditor(Tpl,
                    data,
                    "PersonRows",
                    {.people = view.People,
                     .blank = 2,
                     .default_role = "host",
                     .prefix = "person_",
                     .label = "Person",
                     .invalid = false});
    Tpl.Render(w, "dashboard", data);
}

void EpisodeHandler::ServeNew(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "POST") {
        return;
    }
    auto show = showFactsOf(Store, UserIDFromContext(r));
    if (!show) {
        serveStoreFailure(w, show.error(), "user not found");
        return;
    }
    if (r.method == "GET") {
        renderNewForm({.tpl = Tpl,
                       .limits = Limits,
                       .account = UserIDFromContext(r),
                       .hold = nullptr,
                       .zone = show->zone->Name(),
                       .brand = show->brand},
                      w,
                      {},
                      {});
        return;
    }
    // Counts the files against the quota until the episode is stored or refused.
    const std::unique_ptr<UploadQuota::Hold> hold = HoldQuota(Limits, r);
    const formPage page{.tpl = Tpl,
                        .limits = Limits,
                        .account = UserIDFromContext(r),
                        .hold = hold.get(),
                        .zone = show->zone->Name(),
                        .brand = show->brand};
    if (auto read = ReadUploadForm(r, kUploadBudget, Limits, hold.get()); !read) {
        answerUploadRefusal(page, w, read.error(), false);
        return;
    }
    auto details = readEpisodeDetails(r);
    const typedEpisode typed{.title = r.form_value("title"),
                             .description = r.form_value("description"),
                             .published_at = r.form_value("published_at"),
                             .details = details.value_or(store::EpisodeDetails{}),
                             .chapters = typedChapters(r),
                             .guests = typedGuests(r)};
    const std::string& title = typed.title;
    const std::string& description = typed.description;
    const bool draft = !r.form_value("draft").empty();
    if (title.empty()) {
        renderNewForm(page, w, typed, titleMissing());
        return;
    }
    if (std::optional<formProblem> too_long = textTooLong(title, description)) {
        renderNewForm(page, w, typed, *std::move(too_long));
        return;
    }
    if (!details) {
        renderNewForm(page, w, typed, std::move(details.error()));
        return;
    }
    const auto published_at = publicationTime(typed.published_at, *show->zone);
    if (!published_at) {
        renderNewForm(page, w, typed, published_at.error());
        return;
    }
    if (!DataReserve.Ensure(title.size() + description.size())) {
        renderNewForm(page, w, typed, noRoomForData());
        return;
    }
    auto probed = probeChosenFiles(r);
    if (!probed) {
        renderNewForm(page, w, typed, std::move(probed.error()));
        return;
    }
    auto saved = saveUploadedFile(r, "audio_file", "audio");
    if (!saved) {
        renderNewForm(page,
                      w,
                      typed,
                      uploadFailure("Audio upload failed: ", FormField::Audio, saved.error()));
        return;
    }
    const StoredAudio audio = ReadStoredAudio(Media, *std::move(saved), **probed);
    // The guid is the first audio URL, fixed here: a later replacement of the
    // file must not make players see a new episode.
    const store::EpisodeExtras extras{.Details = *std::move(details),
                                      .GUID = fullURL(BaseURL, audio.upload_path),
                                      .Audio = audio.facts,
                                      .Draft = draft};
    // The image is optional: a failure leaves the episode without one, unless
    // the disk is full, which the podcaster must hear about.
    auto image = storeChosen(*this, r, "image_file", "images");
    if (!image && image.error().no_space()) {
        removeUploadedFile(audio.upload_path);
        renderNewForm(page, w, typed, noSpace());
        return;
    }
    const std::string image_path = image ? image->value_or(std::string()) : std::string();
    auto attached = StoreAttachments(
        Media, r, {}, chaptersOfNewAudio(r, audio.facts.Duration), audio.facts.Duration);
    if (!attached) {
        removeUploadedFile(audio.upload_path);
        removeUploadedFile(image_path);
        renderNewForm(page, w, typed, attachmentRefused(std::move(attached.error())));
        return;
    }
    auto created = Store.CreateEpisode(UserIDFromContext(r),
                                       title,
                                       description,
                                       audio.upload_path,
                                       image_path,
                                       *published_at,
                                       extras,
                                       attached->attached);
    if (!created) {
        removeUploadedFile(audio.upload_path);
        removeUploadedFile(image_path);
        removeAll(*this, attached->stored);
        if (created.error().no_space()) {
            renderNewForm(page, w, typed, noRoomForData());
            return;
        }
        if (StoreUnavailable(created.error())) {
            ServeUnavailable(w);
            return;
        }
        renderNewForm(page,
                      w,
                      typed,
                      {.error = "Failed to create episode.",
                       .hint = "Nothing was published. Try again in a moment.",
                       .field = FormField::None,
                       .status = 200});
        return;
    }
    http::redirect(w, r, createdTarget(draft, *published_at), 303);
}

void EpisodeHandler::ServeEdit(http::ResponseWriter& w, http::Request& r) {
    const std::optional<std::int64_t> id = episodeID(r);
    if (!id) {
        http::error(w, "invalid id", 400);
        return;
    }
    if (r.method == "GET") {
        auto episode = ownedEpisode(Store, *id, UserIDFromContext(r));
        if (!episode) {
            serveStoreFailure(w, episode.error(), "failed to load episode");
            return;
        }
        if (!*episode) {
            http::error(w, "episode not found", 404);
            return;
        }
        auto show = showFactsOf(Store, UserIDFromContext(r));
        if (!show) {
            serveStoreFailure(w, show.error(), "failed to load episode");
            return;
        }
        std::string shown = FormatFormDateTime(InZone((*episode)->PublishedAt, *show->zone));
        std::vector<Chapter> chapters = StoredChapters(UploadDir, **episode);
        renderEditForm({.tpl = Tpl,
                        .limits = Limits,
                        .account = UserIDFromContext(r),
                        .hold = nullptr,
                        .zone = show->zone->Name(),
                        .brand = show->brand},
                       w,
                       std::move(**episode),
                       std::move(shown),
                       {},
                       std::move(chapters));
        return;
    }
    if (r.method == "POST") {
        saveEdit(*this, w, r, *id);
    }
}

void EpisodeHandler::ServeDelete(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
        http::error(w, "method not allowed", 405);
        return;
    }
    const std::optional<std::int64_t> id = episodeID(r);
    if (!id) {
        http::error(w, "invalid id", 400);
        return;
    }
    std::unique_lock row_lock = EpisodeRows.Hold(*id);
    auto episode = Store.GetEpisode(*id);
    if (!episode && !episode.error().not_found()) {
        serveStoreFailure(w, episode.error(), "delete failed");
        return;
    }
    // A missing episode or another user's: nothing to delete, the same answer.
    if (episode && episode->UserID == UserIDFromContext(r)) {
        if (auto deleted = Store.DeleteEpisode(*id); !deleted) {
            serveStoreFailure(w, deleted.error(), "delete failed");
            return;
        }
        row_lock.unlock();
        removeUnclaimedFile(episode->AudioPath);
        removeUnclaimedFile(episode->ImagePath);
        removeUnclaimedFile(episode->ChaptersPath);
        removeUnclaimedFile(episode->TranscriptPath);
    }
    http::redirect(w, r, "/?success=episode+deleted", 303);
}

} // namespace handler
