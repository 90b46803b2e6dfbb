// Podcast settings: validation first, then the cover written whole to a
// temporary file and put in place so that the stored image always names a
// complete file, and the old cover removed only once nothing refers to it.
#include "handler/settings.hpp"

#include "handler/directory.hpp"
#include "handler/files.hpp"
#include "handler/password.hpp"
#include "handler/rss.hpp"
#include "handler/session.hpp"

#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <re2/re2.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMemoryBudget = 10485760; // 10 MiB
constexpr std::string_view kImagesDir = "images";
constexpr std::string_view kCoverPrefix = "podcast";
constexpr std::string_view kDefaultExtension = ".png";
// NAME_MAX, less "podcast" and the widest user ID ("-9223372036854775808").
constexpr std::size_t kMaxExtensionBytes = 255 - 7 - 20;
constexpr int kTempAttempts = 8;

constexpr std::string_view kSaved = "/?success=podcast+settings+saved";
constexpr std::string_view kInternalError = "/?error=internal+error";

// Compiled once for the process; matching is thread-safe on a const RE2.
const RE2 slugRe("^[a-z0-9]+(-[a-z0-9]+)*$");

// A file that is removed again unless it was renamed into place.
class TempFile {
public:
    TempFile(fs::path path, UniqueFd fd)
        : path_(std::move(path))
        , fd_(std::move(fd)) {}

    TempFile(TempFile&& other) noexcept
        : path_(std::exchange(other.path_, fs::path()))
        , fd_(std::move(other.fd_)) {}

    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile& operator=(TempFile&&) = delete;

    ~TempFile() {
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    [[nodiscard]] UniqueFd& fd() { return fd_; }

    // Replaces `target` atomically; afterwards the file is no longer ours to remove.
    [[nodiscard]] bool renameOver(const fs::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) {
            return false;
        }
        path_.clear();
        return true;
    }

private:
    fs::path path_;
    UniqueFd fd_;
};

// A cover written whole, waiting to be renamed to `final_path`.
struct StagedCover {
    TempFile temp;
    fs::path final_path;
    std::string upload_path; // "images/podcast7.JPG"
};

[[nodiscard]] bool asciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

[[nodiscard]] std::optional<std::string> randomSuffix() {
    std::array<unsigned char, 8> bytes{};
    if (!FillRandom(bytes)) {
        return std::nullopt;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

// A new, empty file in `dir` that no one else can be writing: O_EXCL under a
// random name, so concurrent saves of one user never share a temporary file.
[[nodiscard]] std::optional<TempFile> createTemp(const fs::path& dir, std::int64_t user_id) {
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        std::optional<std::string> suffix = randomSuffix();
        if (!suffix) {
            return std::nullopt;
        }
        // Hidden, and never a name CoverFileName can produce.
        std::string name = ".";
        name += kCoverPrefix;
        name += std::to_string(user_id);
        name += ".tmp-";
        name += *suffix;
        fs::path path = dir / name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0) {
            return TempFile(std::move(path), UniqueFd(fd));
        }
        if (errno != EEXIST) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The whole upload into `out`, checked against its size and flushed, so a
// rename never puts a partial cover in place.
[[nodiscard]] bool copyUpload(const http::FormFile& file, UniqueFd& out) {
    if (file.in_memory()) {
        if (WriteAll(out.get(), file.memory()) != 0) {
            return false;
        }
    } else {
        UniqueFd in(::open(file.spool_path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid() || CopyFd(in.get(), out.get()) != 0) {
            return false;
        }
    }
    struct stat st{};
    if (::fstat(out.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size()) {
        return false;
    }
    return ::fsync(out.get()) == 0 && out.close() == 0;
}

[[nodiscard]] std::optional<StagedCover>
stageCover(const fs::path& root, std::int64_t user_id, const http::FormFile& file) {
    const fs::path dir = root / std::string(kImagesDir);
    if (!MakeDirs(dir)) {
        return std::nullopt;
    }
    std::optional<TempFile> temp = createTemp(dir, user_id);
    if (!temp || !copyUpload(file, temp->fd())) {
        return std::nullopt;
    }
    const std::string name = CoverFileName(user_id, file.filename);
    return StagedCover{.temp = std::move(*temp),
                       .final_path = dir / name,
                       .upload_path = std::string(kImagesDir) + "/" + name};
}

// Stored paths may come from other tools: only plain relative paths below the
// root are ever removed.
[[nodiscard]] bool insideUploadTree(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    for (const fs::path& part : fs::path(std::string(path))) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool sameFile(const fs::path& a, const fs::path& b) {
    struct stat sa{};
    struct stat sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Removes the cover the row named before, unless that text (written by some
// other tool as "./images/…", say) names the file just put in place.
void removeOldCover(const fs::path& root, std::string_view upload_path, const fs::path& current) {
    if (!insideUploadTree(upload_path)) {
        return;
    }
    const fs::path old_path = root / std::string(upload_path);
    if (!sameFile(old_path, current)) {
        ::unlink(old_path.c_str());
    }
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

// The redirect target that refuses the slug, or nothing when it may be saved.
// Runs on every save, also for an unchanged slug.
[[nodiscard]] std::optional<std::string_view>
slugRefusal(store::Store& store, const std::string& slug, std::int64_t user_id) {
    if (slug.empty()) {
        return std::nullopt;
    }
    if (!SlugAllowed(slug)) {
        return "/?error=slug+must+be+lowercase+letters+numbers+and+hyphens";
    }
    auto taken = store.SlugTaken(slug, user_id);
    if (!taken) {
        return kInternalError;
    }
    if (*taken) {
        return "/?error=slug+already+taken";
    }
    return std::nullopt;
}

// The stored path already names the cover's file: its bytes change only after
// the row was saved, so a failed save leaves the old cover whole.
[[nodiscard]] bool replaceCover(store::Store& store,
                                std::int64_t user_id,
                                const PodcastFields& fields,
                                StagedCover& cover) {
    return store.UpdateUserPodcast(
               user_id, fields.title, fields.slug, cover.upload_path, fields.author) &&
           cover.temp.renameOver(cover.final_path);
}

// A new name: the file is complete before the row names it, and the old cover
// goes only once the row no longer does.
[[nodiscard]] bool moveCover(store::Store& store,
                             const fs::path& root,
                             const store::User& user,
                             const PodcastFields& fields,
                             StagedCover& cover) {
    if (!cover.temp.renameOver(cover.final_path)) {
        return false;
    }
    if (!store.UpdateUserPodcast(
            user.ID, fields.title, fields.slug, cover.upload_path, fields.author)) {
        // Another save of the same user may have stored this name meanwhile.
        auto now = store.GetUser(user.ID);
        if (now && now->PodcastImage != cover.upload_path) {
            ::unlink(cover.final_path.c_str());
        }
        return false;
    }
    if (!user.PodcastImage.empty()) {
        removeOldCover(root, user.PodcastImage, cover.final_path);
    }
    return true;
}

// The stored text unless the form sent the field.
[[nodiscard]] std::string
sentOr(const http::MultipartForm& form, std::string_view name, const std::string& stored) {
    const std::string* sent = form.value(name);
    return sent == nullptr ? stored : std::string(TrimSpace(*sent));
}

// Addresses are the podcaster's to type; this only catches what is plainly not one.
[[nodiscard]] bool looksLikeAddress(std::string_view text) {
    const std::size_t at = text.find('@');
    return at != std::string_view::npos && at > 0 && at + 1 < text.size() &&
           text.find_first_of(" \t\r\n<>\"") == std::string_view::npos;
}

// The identity is made once, from the first slug; a later slug or address
// change keeps it, so directories keep recognising the feed.
[[nodiscard]] bool keepFeedIdentity(store::Store& store,
                                    const store::User& user,
                                    const std::string& slug,
                                    std::string_view link) {
    if (!user.PodcastGUID.empty() || slug.empty()) {
        return true;
    }
    return store.KeepPodcastGUID(user.ID, PodcastGUIDFor(FeedURL(link, slug))).has_value();
}

} // namespace

std::string_view TrimSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::expected<store::PodcastDetails, std::string_view>
ReadPodcastDetails(const http::MultipartForm& form, const store::PodcastDetails& stored) {
    store::PodcastDetails details = stored;
    details.Description = sentOr(form, "podcast_description", stored.Description);
    details.Language = sentOr(form, "podcast_language", stored.Language);
    if (!details.Language.empty() && details.Language != stored.Language &&
        !LanguageListed(details.Language)) {
        return std::unexpected("/?error=unknown+language");
    }
    if (const std::string* choice = form.value("podcast_category"); choice != nullptr) {
        CategoryPair pair = SplitCategoryChoice(TrimSpace(*choice));
        if (!pair.category.empty() && !CategoryListed(pair.category, pair.subcategory)) {
            return std::unexpected("/?error=unknown+category");
        }
        details.Category = std::move(pair.category);
        details.Subcategory = std::move(pair.subcategory);
    }
    const std::string explicit_choice =
        sentOr(form, "podcast_explicit", stored.Explicit ? "yes" : "no");
    if (explicit_choice != "yes" && explicit_choice != "no" && !explicit_choice.empty()) {
        return std::unexpected("/?error=explicit+must+be+yes+or+no");
    }
    details.Explicit = explicit_choice == "yes";
    details.OwnerEmail = sentOr(form, "podcast_owner_email", stored.OwnerEmail);
    if (!details.OwnerEmail.empty() && !looksLikeAddress(details.OwnerEmail)) {
        return std::unexpected("/?error=owner+e-mail+is+not+an+e-mail+address");
    }
    details.Type = sentOr(form, "podcast_type", stored.Type);
    if (!details.Type.empty() && details.Type != "episodic" && details.Type != "serial") {
        return std::unexpected("/?error=show+type+must+be+episodic+or+serial");
    }
    details.Copyright = sentOr(form, "podcast_copyright", stored.Copyright);
    return details;
}

store::Result<void> AdoptPodcastGUIDs(store::Store& store, std::string_view link) {
    auto users = store.UsersWithoutPodcastGUID();
    if (!users) {
        return std::unexpected(std::move(users.error()));
    }
    for (const store::User& user : *users) {
        auto kept = store.KeepPodcastGUID(user.ID, PodcastGUIDFor(FeedURL(link, user.PodcastSlug)));
        if (!kept) {
            return kept;
        }
    }
    return {};
}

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
        http::redirect(w, r, "/", 303);
        return;
    }
    if (!r.parse_multipart(kMemoryBudget)) {
        http::redirect(w, r, "/?error=file+too+large", 303);
        return;
    }
    const PodcastFields fields{.title = fieldOr(r, "podcast_title", user->PodcastTitle),
                               .slug = fieldOr(r, "podcast_slug", user->PodcastSlug),
                               .author = fieldOr(r, "podcast_author", user->PodcastAuthor)};
    // Checked before any file is touched.
    if (auto refused = slugRefusal(Store, fields.slug, user_id)) {
        http::redirect(w, r, *refused, 303);
        return;
    }
    auto details = ReadPodcastDetails(*r.multipart_form(), user->Details);
    if (!details) {
        http::redirect(w, r, details.error(), 303);
        return;
    }
    if (!Store.UpdatePodcastDetails(user_id, *details)) {
        http::redirect(w, r, kInternalError, 303);
        return;
    }
    auto file = r.form_file("podcast_image");
    if (!file) {
        const bool updated =
            Store
                .UpdateUserPodcast(
                    user_id, fields.title, fields.slug, user->PodcastImage, fields.author)
                .has_value() &&
            keepFeedIdentity(Store, *user, fields.slug, Link);
        http::redirect(w, r, updated ? kSaved : kInternalError, 303);
        return;
    }
    std::optional<StagedCover> cover = stageCover(UploadDir, user_id, **file);
    if (!cover) {
        http::redirect(w, r, kInternalError, 303);
        return;
    }
    const bool saved = (cover->upload_path == user->PodcastImage
                            ? replaceCover(Store, user_id, fields, *cover)
                            : moveCover(Store, UploadDir, *user, fields, *cover)) &&
                       keepFeedIdentity(Store, *user, fields.slug, Link);
    http::redirect(w, r, saved ? kSaved : kInternalError, 303);
}

} // namespace handler
