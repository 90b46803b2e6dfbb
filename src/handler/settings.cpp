// Podcast settings: validation first, then the cover written whole and put in
// place by media persistence so that the stored image always names a complete
// file, and the old cover removed only once nothing refers to it.
#include "handler/settings.hpp"

#include "handler/credits.hpp"
#include "handler/directory.hpp"
#include "handler/failure.hpp"
#include "handler/field_limits.hpp"
#include "handler/image_size.hpp"
#include "handler/render.hpp"
#include "handler/rss.hpp"
#include "handler/session.hpp"
#include "handler/time_zone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <re2/re2.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

// The cover held in memory (the form's only file); beyond it, it is spooled.
constexpr std::size_t kUploadBudget = 10485760; // 10 MiB
constexpr std::string_view kImagesDir = "images";
constexpr std::string_view kCoverPrefix = "podcast";
constexpr std::string_view kDefaultExtension = ".png";
// NAME_MAX, less "podcast" and the widest user ID ("-9223372036854775808").
constexpr std::size_t kMaxExtensionBytes = 255 - 7 - 20;

constexpr std::string_view kSaved = "/?success=podcast+settings+saved";
constexpr std::string_view kInternalError = "/?error=internal+error";
constexpr std::string_view kSlugTaken = "/?error=slug+already+taken";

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

[[nodiscard]] Result<StagedCover>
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

// A message as the "error" parameter of the dashboard's address.
[[nodiscard]] std::string errorTarget(std::string_view message) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string target = "/?error=";
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (asciiAlnum(c) || c == '-' || c == '.' || c == '_') {
            target.push_back(c);
        } else if (c == ' ') {
            target.push_back('+');
        } else {
            target += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        }
    }
    return target;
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
        return kSlugTaken;
    }
    return std::nullopt;
}

// A save that failed: the database's state, the disk's (for the cover, or
// for the database), a slug another account took since it was checked, or
// an internal error.
struct SaveFailure {
    enum class Kind { StoreUnavailable, NoSpace, NoRoomForData, SlugTaken, Internal };
    Kind kind = Kind::Internal;
};

[[nodiscard]] SaveFailure storeFailure(const store::Error& error) {
    if (error.no_space()) {
        return {SaveFailure::Kind::NoRoomForData};
    }
    // The podcast's row refuses only a slug another account holds.
    if (error.duplicate()) {
        return {SaveFailure::Kind::SlugTaken};
    }
    return {StoreUnavailable(error) ? SaveFailure::Kind::StoreUnavailable
                                    : SaveFailure::Kind::Internal};
}

[[nodiscard]] SaveFailure mediaFailure(const Error& error) {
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
    case SaveFailure::Kind::NoRoomForData:
        http::error(w, kNoRoomForDataMessage, 507);
        return;
    case SaveFailure::Kind::SlugTaken:
        http::redirect(w, r, kSlugTaken, 303);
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
    // the file just put in place, and another row may name the old file.
    if (!user.PodcastImage.empty() && !media.SameFile(user.PodcastImage, cover.upload_path)) {
        if (auto named = store.MediaPathNamed(user.PodcastImage); named && !*named) {
            media.Remove(user.PodcastImage);
        }
    }
    return {};
}

// "/?error=podcast+title+must+be+at+most+1000+characters" when a changed
// text is over its cap; nothing when every text fits.
struct CappedText {
    std::string_view label; // words joined by '+'
    std::string_view value;
    std::string_view stored;
    FieldKind kind;
};

[[nodiscard]] std::optional<std::string> tooLongTarget(std::initializer_list<CappedText> texts) {
    for (const CappedText& text : texts) {
        // A text stored before the caps may be sent back unchanged.
        if (text.value == text.stored || !FieldTooLong("", text.value, text.kind)) {
            continue;
        }
        const std::size_t cap = FieldCap(text.kind);
        const std::string amount = text.kind == FieldKind::Title
                                       ? std::to_string(cap) + "+characters"
                                   : cap % 1024 == 0 ? std::to_string(cap / 1024) + "+KiB"
                                                     : std::to_string(cap) + "+bytes";
        return "/?error=" + std::string(text.label) + "+must+be+at+most+" + amount;
    }
    return std::nullopt;
}

// The byte count the save would add at most: the texts as sent.
[[nodiscard]] std::uint64_t textBytes(const PodcastFields& fields,
                                      const store::PodcastDetails& details) {
    return fields.title.size() + fields.slug.size() + fields.author.size() +
           details.Description.size() + details.Language.size() + details.Category.size() +
           details.Subcategory.size() + details.OwnerEmail.size() + details.Type.size() +
           details.Copyright.size();
}

[[nodiscard]] std::uint64_t linkBytes(const store::PublicPage& page) {
    return page.ApplePodcasts.size() + page.Spotify.size() + page.YouTubeMusic.size() +
           page.PocketCasts.size() + page.Overcast.size() + page.OtherLabel.size() +
           page.OtherURL.size();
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
[[nodiscard]] store::Result<void> keepFeedIdentity(store::Store& store,
                                                   const store::User& user,
                                                   const std::string& slug,
                                                   std::string_view link) {
    if (!user.PodcastGUID.empty() || slug.empty()) {
        return {};
    }
    return store.KeepPodcastGUID(user.ID, PodcastGUIDFor(FeedURL(link, slug)));
}

// The signed-in user of a POST; nothing when the answer was given here.
[[nodiscard]] std::optional<store::User>
signedInPoster(store::Store& store, http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "POST") {
        http::error(w, "method not allowed", 405);
        return std::nullopt;
    }
    auto user = store.GetUser(UserIDFromContext(r));
    if (!user) {
        if (StoreUnavailable(user.error())) {
            ServeUnavailable(w);
        } else {
            http::redirect(w, r, "/", 303);
        }
        return std::nullopt;
    }
    return *std::move(user);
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
    const std::string locked_choice = sentOr(form, "podcast_locked", stored.Locked ? "yes" : "no");
    if (locked_choice != "yes" && locked_choice != "no" && !locked_choice.empty()) {
        return std::unexpected("/?error=locked+must+be+yes+or+no");
    }
    details.Locked = locked_choice == "yes";
    // The lock names the owner who may still import the feed; without an
    // address nobody could.
    if (details.Locked && details.OwnerEmail.empty()) {
        return std::unexpected("/?error=locking+the+feed+needs+an+owner+e-mail");
    }
    details.TimeZone = sentOr(form, "podcast_time_zone", stored.TimeZone);
    if (!details.TimeZone.empty() && details.TimeZone != stored.TimeZone &&
        SystemTimeZones().Find(details.TimeZone) == nullptr) {
        return std::unexpected("/?error=unknown+time+zone");
    }
    return details;
}

bool FeedAddressAllowed(std::string_view url) {
    auto starts = [url](std::string_view scheme) {
        return url.size() > scheme.size() &&
               std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
                   return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
               });
    };
    const std::size_t scheme = starts("https://") ? 8 : starts("http://") ? 7 : 0;
    if (scheme == 0) {
        return false;
    }
    // It goes out in a Location field: visible ASCII only.
    if (std::ranges::any_of(url, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte >= 0x7f;
        })) {
        return false;
    }
    const std::string_view rest = url.substr(scheme);
    const std::size_t host_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, host_end);
    const std::size_t at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    return !host.empty() && !host.starts_with(':');
}

void SettingsHandler::ServeMove(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::User> user = signedInPoster(Store, w, r);
    if (!user) {
        return;
    }
    const std::int64_t user_id = user->ID;
    if (user->PodcastSlug.empty()) {
        http::redirect(w, r, "/?error=the+show+has+no+feed+to+move+yet", 303);
        return;
    }
    const std::string url(TrimSpace(r.form_value("new_feed_url")));
    if (!FeedAddressAllowed(url) || FieldTooLong("", url, FieldKind::Text)) {
        http::redirect(w, r, "/?error=new+feed+address+must+be+an+http+or+https+address", 303);
        return;
    }
    // Players would be sent round in a circle.
    if (url == FeedURL(Link, user->PodcastSlug)) {
        http::redirect(w, r, "/?error=new+feed+address+is+this+feed", 303);
        return;
    }
    if (!DataReserve.Ensure(url.size())) {
        answerFailure(w, r, {SaveFailure::Kind::NoRoomForData});
        return;
    }
    if (auto moved = Store.MoveShow(user_id, url, store::Now()); !moved) {
        answerFailure(w, r, storeFailure(moved.error()));
        return;
    }
    http::redirect(w, r, "/?success=show+moved+its+feed+now+redirects", 303);
}

void SettingsHandler::ServeStay(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") {
        http::error(w, "method not allowed", 405);
        return;
    }
    if (auto stayed = Store.StayShow(UserIDFromContext(r)); !stayed) {
        answerFailure(w, r, storeFailure(stayed.error()));
        return;
    }
    http::redirect(w, r, "/?success=redirect+undone+the+feed+is+served+here+again", 303);
}

namespace {

// What a listener's browser can open: an absolute web address, nothing that
// could close the attribute it is written into.
[[nodiscard]] bool webAddress(std::string_view url) {
    const std::size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
    return scheme > 0 && url.size() > scheme &&
           url.find_first_of(" \t\r\n\"'<>`\\") == std::string_view::npos;
}

} // namespace

std::expected<store::PublicPage, std::string_view> ReadPublicPage(const http::MultipartForm& form,
                                                                  const store::PublicPage& stored) {
    store::PublicPage page = stored;
    const std::string shown = sentOr(form, "public_page", stored.Enabled ? "on" : "off");
    if (shown != "on" && shown != "off") {
        return std::unexpected("/?error=public+page+must+be+on+or+off");
    }
    page.Enabled = shown == "on";

    struct Link {
        std::string_view field;
        std::string* value;
        std::string_view refusal;
    };

    const Link links[] = {
        {"link_apple_podcasts",
         &page.ApplePodcasts,
         "/?error=the+Apple+Podcasts+link+must+be+an+http+or+https+address"},
        {"link_spotify",
         &page.Spotify,
         "/?error=the+Spotify+link+must+be+an+http+or+https+address"},
        {"link_youtube_music",
         &page.YouTubeMusic,
         "/?error=the+YouTube+Music+link+must+be+an+http+or+https+address"},
        {"link_pocket_casts",
         &page.PocketCasts,
         "/?error=the+Pocket+Casts+link+must+be+an+http+or+https+address"},
        {"link_overcast",
         &page.Overcast,
         "/?error=the+Overcast+link+must+be+an+http+or+https+address"},
        {"link_other_url",
         &page.OtherURL,
         "/?error=the+other+link+must+be+an+http+or+https+address"},
    };
    for (const Link& link : links) {
        *link.value = sentOr(form, link.field, *link.value);
        if (!link.value->empty() && !webAddress(*link.value)) {
            return std::unexpected(link.refusal);
        }
    }
    page.OtherLabel = sentOr(form, "link_other_label", stored.OtherLabel);
    if (!page.OtherURL.empty() && page.OtherLabel.empty()) {
        return std::unexpected("/?error=the+other+link+needs+a+label");
    }
    return page;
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

// A settings form that could not be read: past a limit, back to the
// dashboard with the reason; the database out of reach, a full disk or a
// broken body plainly.
void SettingsHandler::answerRefusal(http::ResponseWriter& w,
                                    http::Request& r,
                                    const UploadRefused& refused) const {
    if (refused.unreadable) {
        ServeUnavailable(w);
        return;
    }
    if (refused.room && Limits.quota != nullptr && Limits.quota->Limit()) {
        http::redirect(
            w, r, errorTarget(OverQuotaMessage(*refused.room, *Limits.quota->Limit())), 303);
        return;
    }
    if (FormFailureStatus(refused.error) == 413) {
        http::redirect(w, r, errorTarget(TooLargeMessage(Limits.max_form)), 303);
        return;
    }
    ServeFormFailure(w, refused.error, "file too large");
}

void SettingsHandler::ServeSettings(http::ResponseWriter& w, http::Request& r) {
    std::optional<store::User> user = signedInPoster(Store, w, r);
    if (!user) {
        return;
    }
    const std::int64_t user_id = user->ID;
    // Counts the cover against the quota until it is stored or refused.
    const std::unique_ptr<UploadQuota::Hold> hold = HoldQuota(Limits, r);
    if (auto read = ReadUploadForm(r, kUploadBudget, Limits, hold.get()); !read) {
        answerRefusal(w, r, read.error());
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
    // A cover that is not an image is refused before anything is saved.
    if (auto chosen = r.form_file("podcast_image")) {
        if (auto probed = ProbeImage(**chosen); !probed) {
            http::redirect(w, r, errorTarget(NotImageMessage(probed.error())), 303);
            return;
        }
    }
    auto details = ReadPodcastDetails(*r.multipart_form(), user->Details);
    if (!details) {
        http::redirect(w, r, details.error(), 303);
        return;
    }
    auto public_page = ReadPublicPage(*r.multipart_form(), user->Public);
    if (!public_page) {
        http::redirect(w, r, public_page.error(), 303);
        return;
    }
    const store::PublicPage& stored_page = user->Public;
    const std::optional<std::string> too_long = tooLongTarget({
        {"podcast+title", fields.title, user->PodcastTitle, FieldKind::Title},
        {"slug", fields.slug, user->PodcastSlug, FieldKind::Text},
        {"author", fields.author, user->PodcastAuthor, FieldKind::Text},
        {"description", details->Description, user->Details.Description, FieldKind::Description},
        {"owner+e-mail", details->OwnerEmail, user->Details.OwnerEmail, FieldKind::Email},
        {"copyright", details->Copyright, user->Details.Copyright, FieldKind::Text},
        {"Apple+Podcasts+link",
         public_page->ApplePodcasts,
         stored_page.ApplePodcasts,
         FieldKind::Text},
        {"Spotify+link", public_page->Spotify, stored_page.Spotify, FieldKind::Text},
        {"YouTube+Music+link",
         public_page->YouTubeMusic,
         stored_page.YouTubeMusic,
         FieldKind::Text},
        {"Pocket+Casts+link", public_page->PocketCasts, stored_page.PocketCasts, FieldKind::Text},
        {"Overcast+link", public_page->Overcast, stored_page.Overcast, FieldKind::Text},
        {"other+link", public_page->OtherURL, stored_page.OtherURL, FieldKind::Text},
        {"other+link+label", public_page->OtherLabel, stored_page.OtherLabel, FieldKind::Title},
    });
    if (too_long) {
        http::redirect(w, r, *too_long, 303);
        return;
    }
    // A cover passes the disk's own check when it is written; the texts
    // alike must not take the room kept free.
    if (!DataReserve.Ensure(textBytes(fields, *details) + linkBytes(*public_page))) {
        answerFailure(w, r, {SaveFailure::Kind::NoRoomForData});
        return;
    }
    // The credits are the form's only when it showed them: a form of another
    // tool leaves them as they are.
    std::optional<ShowCredits> credits;
    if (r.multipart_form()->value("credits_form") != nullptr) {
        auto read = ReadShowCredits(r.form_values());
        if (!read) {
            http::redirect(w, r, errorTarget(read.error()), 303);
            return;
        }
        credits = *std::move(read);
    }
    if (auto saved = Store.UpdatePodcastDetails(user_id, *details); !saved) {
        answerFailure(w, r, storeFailure(saved.error()));
        return;
    }
    if (auto saved = Store.UpdatePublicPage(user_id, *public_page); !saved) {
        answerFailure(w, r, storeFailure(saved.error()));
        return;
    }
    // A box left unticked sends nothing: the form says it showed the box.
    if (r.multipart_form()->value("podcast_moved_here_shown") != nullptr) {
        const bool moved_here = r.multipart_form()->value("podcast_moved_here") != nullptr;
        if (moved_here != user->MovedHere) {
            if (auto kept = Store.SetMovedHere(user_id, moved_here); !kept) {
                answerFailure(w, r, storeFailure(kept.error()));
                return;
            }
        }
    }
    if (credits) {
        if (auto saved = Store.UpdatePodcastCredits(user_id, credits->Funding, credits->People);
            !saved) {
            answerFailure(w, r, storeFailure(saved.error()));
            return;
        }
    }
    auto file = r.form_file("podcast_image");
    if (!file) {
        auto updated = Store.UpdateUserPodcast(
            user_id, fields.title, fields.slug, user->PodcastImage, fields.author);
        if (updated) {
            updated = keepFeedIdentity(Store, *user, fields.slug, Link);
        }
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
    if (auto kept = keepFeedIdentity(Store, *user, fields.slug, Link); !kept) {
        answerFailure(w, r, storeFailure(kept.error()));
        return;
    }
    http::redirect(w, r, kSaved, 303);
}

} // namespace handler
