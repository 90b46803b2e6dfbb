// Podcast settings: validation first, then the cover written whole and put in
// place by media persistence so that the stored image always names a complete
// file, and the old cover removed only once nothing refers to it.
#include "handler/settings.hpp"

#include "handler/failure.hpp"
#include "handler/session.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include <re2/re2.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

// The cover is the form's only file.
constexpr std::size_t kUploadBudget = 10485760; // 10 MiB
constexpr std::string_view kImagesDir = "images";
constexpr std::string_view kCoverPrefix = "podcast";
constexpr std::string_view kDefaultExtension = ".png";
// NAME_MAX, less "podcast" and the widest user ID ("-9223372036854775808").
constexpr std::size_t kMaxExtensionBytes = 255 - 7 - 20;

constexpr std::string_view kSaved = "/?success=podcast+settings+saved";
constexpr std::string_view kInternalError = "/?error=internal+error";
constexpr std::string_view kTooLarge = "/?error=file+too+large";

// Compiled once for the process; matching is thread-safe on a const RE2.
const RE2 slugRe("^[a-z0-9]+(-[a-z0-9]+)*$");

// A cover written whole, waiting to be given its name.
struct StagedCover {
    StagedFile file;
    std::string upload_path; // "images/podcast7.JPG"
};

[[nodiscard]] bool asciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

[[nodiscard]] MediaResult<StagedCover>
stageCover(MediaStore& media, std::int64_t user_id, const http::FormFile& file) {
    auto staged = media.Stage(file, kImagesDir);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    return StagedCover{.file = std::move(*staged),
                       .upload_path =
                           std::string(kImagesDir) + "/" + CoverFileName(user_id, file.filename)};
}

[[nodiscard]] std::string_view coverName(const StagedCover& cover) {
    return std::string_view(cover.upload_path).substr(kImagesDir.size() + 1);
}

// An empty field never clears a stored value.
[[nodiscard]] std::string
fieldOr(http::Request& r, std::string_view name, const std::string& stored) {
    std::string value = r.form_value(name);
    return value.empty() ? stored : value;
}

struct PodcastFields {
    std::string title;
    std::string slug;
    std::string author;
};

// The redirect target that refuses the slug, or nothing when it may be saved;
// the store's error when it could not tell. Runs on every save, also for an
// unchanged slug.
[[nodiscard]] store::Result<std::optional<std::string_view>>
slugRefusal(store::Store& store, const std::string& slug, std::int64_t user_id) {
    if (slug.empty()) {
        return std::nullopt;
    }
    if (!SlugAllowed(slug)) {
        return "/?error=slug+must+be+lowercase+letters+numbers+and+hyphens";
    }
    auto taken = store.SlugTaken(slug, user_id);
    if (!taken) {
        return std::unexpected(std::move(taken.error()));
    }
    if (*taken) {
        return "/?error=slug+already+taken";
    }
    return std::nullopt;
}

// A save that failed: the database's state, the disk's, or an internal error.
struct SaveFailure {
    enum class Kind { StoreUnavailable, NoSpace, Internal };
    Kind kind = Kind::Internal;
};

[[nodiscard]] SaveFailure storeFailure(const store::Error& error) {
    return {StoreUnavailable(error) ? SaveFailure::Kind::StoreUnavailable
                                    : SaveFailure::Kind::Internal};
}

[[nodiscard]] SaveFailure mediaFailure(const MediaError& error) {
    return {error.no_space() ? SaveFailure::Kind::NoSpace : SaveFailure::Kind::Internal};
}

void answerFailure(http::ResponseWriter& w, const http::Request& r, SaveFailure failure) {
    switch (failure.kind) {
    case SaveFailure::Kind::StoreUnavailable:
        ServeUnavailable(w);
        return;
    case SaveFailure::Kind::NoSpace:
        http::error(w, kNoSpaceMessage, 507);
        return;
    case SaveFailure::Kind::Internal:
        http::redirect(w, r, kInternalError, 303);
        return;
    }
}

using SaveResult = std::expected<void, SaveFailure>;

// The stored path already names the cover's file: its bytes change only after
// the row was saved, so a failed save leaves the old cover whole.
[[nodiscard]] SaveResult replaceCover(store::Store& store,
                                      std::int64_t user_id,
                                      const PodcastFields& fields,
                                      StagedCover& cover) {
    if (auto updated = store.UpdateUserPodcast(
            user_id, fields.title, fields.slug, cover.upload_path, fields.author);
        !updated) {
        return std::unexpected(storeFailure(updated.error()));
    }
    if (auto replaced = cover.file.Replace(coverName(cover)); !replaced) {
        return std::unexpected(mediaFailure(replaced.error()));
    }
    return {};
}

// A new name: the file is complete before the row names it, and the old cover
// goes only once the row no longer does.
[[nodiscard]] SaveResult moveCover(store::Store& store,
                                   MediaStore& media,
                                   const store::User& user,
                                   const PodcastFields& fields,
                                   StagedCover& cover) {
    if (auto replaced = cover.file.Replace(coverName(cover)); !replaced) {
        return std::unexpected(mediaFailure(replaced.error()));
    }
    if (auto updated = store.UpdateUserPodcast(
            user.ID, fields.title, fields.slug, cover.upload_path, fields.author);
        !updated) {
        // Another save of the same user may have stored this name meanwhile.
        auto now = store.GetUser(user.ID);
        if (now && now->PodcastImage != cover.upload_path) {
            media.Remove(cover.upload_path);
        }
        return std::unexpected(storeFailure(updated.error()));
    }
    // The old text (written by some other tool as "./images/…", say) may name
    // the file just put in place.
    if (!user.PodcastImage.empty() && !media.SameFile(user.PodcastImage, cover.upload_path)) {
        media.Remove(user.PodcastImage);
    }
    return {};
}

} // namespace

bool SlugAllowed(std::string_view slug) {
    return RE2::FullMatch(slug, slugRe);
}

std::string CoverExtension(std::string_view client_name) {
    if (auto sep = client_name.find_last_of("/\\"); sep != std::string_view::npos) {
        client_name.remove_prefix(sep + 1);
    }
    auto dot = client_name.rfind('.');
    if (dot == std::string_view::npos) {
        return std::string(kDefaultExtension);
    }
    std::string ext = ".";
    for (char c : client_name.substr(dot + 1)) {
        if (asciiAlnum(c) && ext.size() < kMaxExtensionBytes) {
            ext.push_back(c);
        }
    }
    return ext.size() > 1 ? ext : std::string(kDefaultExtension);
}

std::string CoverFileName(std::int64_t user_id, std::string_view client_name) {
    return std::string(kCoverPrefix) + std::to_string(user_id) + CoverExtension(client_name);
}

void SettingsHandler::ServeSettings(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
        http::error(w, "method not allowed", 405);
        return;
    }
    const std::int64_t user_id = UserIDFromContext(r);
    auto user = Store.GetUser(user_id);
    if (!user) {
        if (StoreUnavailable(user.error())) {
            ServeUnavailable(w);
            return;
        }
        http::redirect(w, r, "/", 303);
        return;
    }
    if (auto parsed = r.parse_multipart(kUploadBudget); !parsed) {
        if (FormFailureStatus(parsed.error()) == 413) {
            http::redirect(w, r, kTooLarge, 303);
            return;
        }
        ServeFormFailure(w, parsed.error(), "file too large");
        return;
    }
    const PodcastFields fields{.title = fieldOr(r, "podcast_title", user->PodcastTitle),
                               .slug = fieldOr(r, "podcast_slug", user->PodcastSlug),
                               .author = fieldOr(r, "podcast_author", user->PodcastAuthor)};
    // Checked before any file is touched.
    auto refused = slugRefusal(Store, fields.slug, user_id);
    if (!refused) {
        answerFailure(w, r, storeFailure(refused.error()));
        return;
    }
    if (*refused) {
        http::redirect(w, r, **refused, 303);
        return;
    }
    auto file = r.form_file("podcast_image");
    if (!file) {
        auto updated = Store.UpdateUserPodcast(
            user_id, fields.title, fields.slug, user->PodcastImage, fields.author);
        if (!updated) {
            answerFailure(w, r, storeFailure(updated.error()));
            return;
        }
        http::redirect(w, r, kSaved, 303);
        return;
    }
    auto cover = stageCover(Media, user_id, **file);
    if (!cover) {
        answerFailure(w, r, mediaFailure(cover.error()));
        return;
    }
    const SaveResult saved = cover->upload_path == user->PodcastImage
                                 ? replaceCover(Store, user_id, fields, *cover)
                                 : moveCover(Store, Media, *user, fields, *cover);
    if (!saved) {
        answerFailure(w, r, saved.error());
        return;
    }
    http::redirect(w, r, kSaved, 303);
}

} // namespace handler
