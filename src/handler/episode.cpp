// The dashboard and the episode changes: each reads its form, stores media
// through upload storage, writes through the store, and removes a replaced
// file only after the row that named it has changed.
#include "handler/episode.hpp"

#include "handler/render.hpp"
#include "handler/session.hpp"
#include "store/time_text.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace handler {

namespace {

// File content beyond this goes to temporary files; it does not limit the upload.
constexpr std::size_t kMemoryBudget = 209715200; // 200 MiB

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

// "YYYY-MM-DDTHH:MM", the value of a datetime-local input, as UTC; anything
// else (seconds, a zone, an impossible date) is not that form.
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

// An unreadable time is not reported: it silently becomes the current time.
[[nodiscard]] store::Time publicationTime(std::string_view text) {
    if (auto parsed = formTime(text)) {
        return *parsed;
    }
    return store::Now();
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

[[nodiscard]] std::string uploadURL(std::string_view path) {
    return path.empty() ? std::string() : "/uploads/" + std::string(path);
}

constexpr std::string_view kNoFileChosen = "http: no such file";

// What a refused new-episode form says, in the words shown beside it.
struct formProblem {
    std::string error;
    std::string hint;
    FormField field = FormField::None;
};

[[nodiscard]] formProblem audioProblem(std::string_view reason) {
    std::string hint = reason == kNoFileChosen
                           ? "No audio file was chosen. Choose one with \"Choose Audio File\", "
                             "then create the episode again."
                           : "Nothing was stored. Choose the audio file again and create the "
                             "episode once more.";
    return {.error = "Audio upload failed: " + std::string(reason),
            .hint = std::move(hint),
            .field = FormField::Audio};
}

// The new form as it was sent (files cannot be given back), or empty for a GET.
struct typedEpisode {
    std::string title;
    std::string description;
    std::string published_at;
};

// The form page; the audio's duration and size are shown once the store knows them.
void renderForm(const Templates& tpl,
                http::ResponseWriter& w,
                bool editing,
                store::Episode episode,
                std::string published_at,
                formProblem problem) {
    tpl.Render(w,
               "episode_form",
               EpisodeFormData({.Editing = editing,
                                .Episode = std::move(episode),
                                .PublishedAt = std::move(published_at),
                                .Error = std::move(problem.error),
                                .Hint = std::move(problem.hint),
                                .ErrorField = problem.field,
                                .DurationSeconds = std::nullopt,
                                .SizeBytes = std::nullopt}));
}

void renderNewForm(const Templates& tpl,
                   http::ResponseWriter& w,
                   const typedEpisode& typed,
                   formProblem problem) {
    store::Episode episode;
    episode.Title = typed.title;
    episode.Description = typed.description;
    renderForm(tpl, w, false, std::move(episode), typed.published_at, std::move(problem));
}

// Another user's episode is answered exactly like a missing one.
[[nodiscard]] std::optional<store::Episode>
ownedEpisode(store::Store& store, std::int64_t id, std::int64_t user_id) {
    auto episode = store.GetEpisode(id);
    if (!episode || episode->UserID != user_id) {
        return std::nullopt;
    }
    return std::move(*episode);
}

void renderEditForm(const Templates& tpl,
                    http::ResponseWriter& w,
                    store::Episode episode,
                    std::string published_at,
                    formProblem problem) {
    renderForm(tpl, w, true, std::move(episode), std::move(published_at), std::move(problem));
}

[[nodiscard]] formProblem titleMissing() {
    return {.error = "Title is required.",
            .hint = "Give the episode a title, then send the form again.",
            .field = FormField::Title};
}

// The POST of the edit form. Files are replaced only by files actually
// stored, and the old ones are removed once the row no longer names them.
void saveEdit(EpisodeHandler& h, http::ResponseWriter& w, http::Request& r, std::int64_t id) {
    if (!r.parse_multipart(kMemoryBudget)) {
        http::error(w, "file too large", 413);
        return;
    }
    const std::string title = r.form_value("title");
    const std::string description = r.form_value("description");
    const std::string published_text = r.form_value("published_at");
    const store::Time published_at = publicationTime(published_text);
    std::optional<store::Episode> episode = ownedEpisode(h.Store, id, UserIDFromContext(r));
    if (!episode) {
        http::error(w, "episode not found", 404);
        return;
    }
    if (title.empty()) {
        // Shown as typed; the stored files are still the current ones.
        episode->Title = title;
        episode->Description = description;
        renderEditForm(h.Tpl, w, std::move(*episode), published_text, titleMissing());
        return;
    }
    // No file chosen, or one that could not be stored, keeps the old path.
    const std::string audio =
        h.saveUploadedFile(r, "audio_file", "audio").value_or(episode->AudioPath);
    const std::string image =
        h.saveUploadedFile(r, "image_file", "images").value_or(episode->ImagePath);
    if (!h.Store.UpdateEpisode(id, title, description, audio, image, published_at)) {
        http::error(w, "update failed", 500);
        return;
    }
    if (audio != episode->AudioPath) {
        h.removeUploadedFile(episode->AudioPath);
    }
    if (image != episode->ImagePath) {
        h.removeUploadedFile(episode->ImagePath);
    }
    http::redirect(w, r, "/?success=episode+updated", 303);
}

} // namespace

void EpisodeHandler::ServeDashboard(http::ResponseWriter& w, http::Request& r) {
    auto user = Store.GetUser(UserIDFromContext(r));
    if (!user) {
        http::error(w, "user not found", 500);
        return;
    }
    auto episodes = Store.ListEpisodes(user->ID);
    if (!episodes) {
        http::error(w, "failed to load episodes", 500);
        return;
    }
    DashboardView view;
    view.Episodes.reserve(episodes->size());
    for (store::Episode& episode : *episodes) {
        std::string image =
            uploadURL(episode.ImagePath.empty() ? user->PodcastImage : episode.ImagePath);
        view.Episodes.push_back(epView{.ID = episode.ID,
                                       .Title = std::move(episode.Title),
                                       .Description = std::move(episode.Description),
                                       .AudioPath = std::move(episode.AudioPath),
                                       .ImageURL = std::move(image),
                                       .PublishedAt = std::move(episode.PublishedAt),
                                       .DurationSeconds = std::nullopt,
                                       .SizeBytes = std::nullopt});
    }
    view.PodcastTitle = user->PodcastTitle.empty() ? "Echomill" : user->PodcastTitle;
    view.PodcastSlug = user->PodcastSlug;
    view.PodcastAuthor = user->PodcastAuthor;
    view.PodcastImageURL = uploadURL(user->PodcastImage);
    // Without a slug there is no feed yet, and the page says how to get one.
    view.RSSURL = user->PodcastSlug.empty() ? std::string() : BaseURL + "/rss/" + user->PodcastSlug;
    Tpl.Render(w, "dashboard", DashboardData(view));
}

void EpisodeHandler::ServeNew(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET") {
        renderNewForm(Tpl, w, {}, {});
        return;
    }
    if (r.method != "POST") {
        return;
    }
    if (!r.parse_multipart(kMemoryBudget)) {
        renderNewForm(Tpl,
                      w,
                      {},
                      {.error = "File too large (max 200 MB).",
                       .hint = "Nothing was stored. Choose a smaller audio file.",
                       .field = FormField::Audio});
        return;
    }
    const typedEpisode typed{.title = r.form_value("title"),
                             .description = r.form_value("description"),
                             .published_at = r.form_value("published_at")};
    const std::string& title = typed.title;
    const std::string& description = typed.description;
    const store::Time published_at = publicationTime(typed.published_at);
    if (title.empty()) {
        renderNewForm(Tpl, w, typed, titleMissing());
        return;
    }
    auto audio = saveUploadedFile(r, "audio_file", "audio");
    if (!audio) {
        renderNewForm(Tpl, w, typed, audioProblem(audio.error().message));
        return;
    }
    // The image is optional: any failure leaves the episode without one.
    std::string image = saveUploadedFile(r, "image_file", "images").value_or(std::string());
    auto created =
        Store.CreateEpisode(UserIDFromContext(r), title, description, *audio, image, published_at);
    if (!created) {
        renderNewForm(Tpl,
                      w,
                      typed,
                      {.error = "Failed to create episode.",
                       .hint = "Nothing was published. Try again in a moment.",
                       .field = FormField::None});
        return;
    }
    http::redirect(w, r, "/?success=episode+created", 303);
}

void EpisodeHandler::ServeEdit(http::ResponseWriter& w, http::Request& r) {
    const std::optional<std::int64_t> id = episodeID(r);
    if (!id) {
        http::error(w, "invalid id", 400);
        return;
    }
    if (r.method == "GET") {
        std::optional<store::Episode> episode = ownedEpisode(Store, *id, UserIDFromContext(r));
        if (!episode) {
            http::error(w, "episode not found", 404);
            return;
        }
        std::string shown = FormatFormDateTime(episode->PublishedAt);
        renderEditForm(Tpl, w, std::move(*episode), std::move(shown), {});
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
    auto episode = Store.GetEpisode(*id);
    if (!episode && !episode.error().not_found()) {
        http::error(w, "delete failed", 500);
        return;
    }
    // A missing episode or another user's: nothing to delete, the same answer.
    if (episode && episode->UserID == UserIDFromContext(r)) {
        if (!Store.DeleteEpisode(*id)) {
            http::error(w, "delete failed", 500);
            return;
        }
        removeUploadedFile(episode->AudioPath);
        removeUploadedFile(episode->ImagePath);
    }
    http::redirect(w, r, "/?success=episode+deleted", 303);
}

} // namespace handler
