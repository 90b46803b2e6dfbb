// The archive is planned before its first byte goes out (its length is
// sent first, so every member's size is known up front) and made as it is
// sent: the event loop asks for one member at a time, and only then is its
// file opened, so a show of any size holds one descriptor and a header's
// worth of memory beyond its feed and its JSON.
#include "handler/export.hpp"

#include "handler/audio_facts.hpp"
#include "handler/failure.hpp"
#include "handler/json.hpp"
#include "handler/rss.hpp"
#include "handler/session.hpp"
#include "handler/tar.hpp"
#include "http/open_beneath.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace handler {

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO with no writer, since the check for a regular
// file can only come after the open. O_NOCTTY keeps a terminal device from becoming the process's
// controlling terminal.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr std::string_view kFeedName = "feed.xml";
constexpr std::string_view kJSONName = "show.json";
constexpr std::string_view kUploadsDir = "uploads/";

// Appends the value padded with zeros to at least `width` digits, the sign not counted: 7 at width
// 2 gives "07", -5 at width 4 gives "-0005". A longer number is written whole, never cut.
void appendDigits(std::string& out, std::int64_t value, int width) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (value < 0) {
        out.push_back('-');
    }
    out.append(digits.size() < static_cast<std::size_t>(width)
                   ? static_cast<std::size_t>(width) - digits.size()
                   : 0,
               '0');
    out += digits;
}

// A member of the archive: bytes made here (the feed, the JSON) or a stored file.
struct Member {
    std::string name;
    // Fixed when the archive is planned. The tar header and the total length both come from it, so
    // exactly this many bytes must follow the header.
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::string contents;  // for what is made here
    std::string file_path; // for a stored file: its clean upload path
};

// A stored file opened beneath the upload root, as the public route would
// serve it: regular files only, no link followed, nothing outside the root.
std::optional<http::Fd> openStored(int root, std::string_view path, struct stat& st) {
    // The root is negative when the upload directory could not be opened. Every file then counts
    // as missing, and the export still goes out with the feed and the JSON.
    if (root < 0) {
        return std::nullopt;
    }
    auto fd = http::OpenBeneath(root, path, kOpenFlags);
    // The facts are read from the open descriptor rather than the path, so they describe the very
    // file that is returned. On success `st` holds them for the caller.
    if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return std::move(*fd);
}

// Hands out the archive one part per call: each member's header with its bytes or its file, then
// one closing part, then nothing. The padding a member needs after its data goes at the front of
// the following part, because a part's bytes come before its file.
class ArchiveParts final : public http::BodyParts {
public:
    ArchiveParts(http::Fd root, std::vector<Member> members)
        : root_(std::move(root))
        , members_(std::move(members)) {}

    http::Result<std::optional<Part>> next() override {
        if (next_ == members_.size()) {
            // The closing part goes out once, even for an empty member list, and the call after it
            // reports the end.
            if (ended_) {
                return std::nullopt;
            }
            ended_ = true;
            Part end;
            // The last member's padding has no later header to travel with, so it goes out ahead
            // of the end marker.
            end.bytes = std::string(padding_) + std::string(TarEnd());
            return end;
        }
        Member& member = members_[next_++];
        Part part;
        // The earlier member's padding must be used before it is replaced two lines down. Tar data
        // fills 512-byte blocks, so a 1000-byte member leaves 24 bytes of padding for the next
        // part.
        part.bytes = std::string(padding_);
        part.bytes += TarHeader({member.name, member.size, member.mtime});
        padding_ = TarPadding(member.size);
        // An empty file path is what marks a member as made in memory.
        if (member.file_path.empty()) {
            part.bytes += member.contents;
            // Swapping with an empty string gives the buffer back at once, where clear() could
            // keep its capacity until the transfer ends.
            std::string().swap(member.contents);
            return part;
        }
        struct stat st{};
        std::optional<http::Fd> file = openStored(root_.get(), member.file_path, st);
        // Its header promised this many bytes: a file gone or cut short
        // since can only end the transfer, which the client sees as cut.
        if (!file || static_cast<std::uint64_t>(st.st_size) < member.size) {
            return http::Fail("export: " + member.file_path + " changed while it was sent");
        }
        part.file = std::move(*file);
        part.length = member.size;
        return part;
    }

private:
    http::Fd root_;
    std::vector<Member> members_;
    std::size_t next_ = 0;
    std::string_view padding_; // after the member before
    bool ended_ = false;
};

// Every upload path the show names, once each, in the order the feed names them.
std::vector<std::string> namedPaths(const store::User& owner,
                                    const std::vector<store::Episode>& episodes) {
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& path) {
        // The insert reports false for a path already seen, so an image shared by several episodes
        // is listed once, at its first place.
        if (!path.empty() && seen.insert(path).second) {
            paths.push_back(path);
        }
    };
    add(owner.PodcastImage);
    for (const store::Episode& episode : episodes) {
        add(episode.AudioPath);
        add(episode.ImagePath);
    }
    return paths;
}

struct FoundFiles {
    std::vector<ExportFile> files;
    std::vector<std::string> missing;
};

// Sorts the named paths into files that can be opened now and ones that can't. Each file is opened
// only to prove it can be and to take its size and time; ArchiveParts opens it again when its turn
// comes.
FoundFiles findFiles(int root, const std::vector<std::string>& named) {
    FoundFiles found;
    std::unordered_set<std::string> clean_seen;
    for (const std::string& path : named) {
        std::optional<std::string> clean = ArchivePath(path);
        struct stat st{};
        if (!clean || !openStored(root, *clean, st)) {
            // The path is kept as the show spells it, not cleaned, so it can be matched with the
            // fields in the JSON.
            found.missing.push_back(path);
            continue;
        }
        // Different spellings can clean to the same path: "./a.png" and "a.png" are two named
        // paths but must become one member.
        if (clean_seen.insert(*clean).second) {
            found.files.push_back({*clean, static_cast<std::uint64_t>(st.st_size), st.st_mtime});
        }
    }
    return found;
}

// A time as RFC 3339, and beside it the abbreviation of its zone ("CEST";
// "" when it has none), which the dashboard shows and an offset can't tell.
void timeField(JSONWriter& json, std::string_view name, const store::Time& time) {
    json.Field(name, RFC3339(time));
    json.Field(std::string(name) + "_zone", time.zone);
}

void writePodcast(JSONWriter& json, const store::User& owner, std::string_view link) {
    const store::PodcastDetails& d = owner.Details;
    json.Key("podcast");
    json.BeginObject();
    json.Field("title", owner.PodcastTitle);
    json.Field("slug", owner.PodcastSlug);
    json.Field("feed_url",
               owner.PodcastSlug.empty() ? std::string() : FeedURL(link, owner.PodcastSlug));
    json.Field("author", owner.PodcastAuthor);
    json.Field("image", owner.PodcastImage);
    json.Field("image_url", fullURL(link, owner.PodcastImage));
    json.Field("description", d.Description);
    json.Field("language", d.Language);
    json.Field("category", d.Category);
    json.Field("subcategory", d.Subcategory);
    json.Field("explicit", d.Explicit);
    json.Field("owner_email", d.OwnerEmail);
    json.Field("type", d.Type);
    json.Field("copyright", d.Copyright);
    json.Field("guid", owner.PodcastGUID);
    json.Field("locked", d.Locked);
    timeField(json, "created_at", owner.CreatedAt);
    json.Field("moved_to", owner.MovedTo);
    // Both keys are written either way, as null for a show that has not moved, so a reader finds
    // the same fields in every export.
    if (owner.MovedAt) {
        timeField(json, "moved_at", *owner.MovedAt);
    } else {
        json.Key("moved_at");
        json.Null();
        json.Key("moved_at_zone");
        json.Null();
    }
    json.EndObject();
}

void writeEpisode(JSONWriter& json, const store::Episode& episode, std::string_view link) {
    json.BeginObject();
    json.Field("id", episode.ID);
    json.Field("guid", episode.GUID);
    // What players know it by: rows without a guid of their own have their
    // enclosure's address in the feed.
    json.Field("feed_guid", episode.GUID.empty() ? fullURL(link, episode.AudioPath) : episode.GUID);
    json.Field("title", episode.Title);
    json.Field("description", episode.Description);
    timeField(json, "published_at", episode.PublishedAt);
    timeField(json, "created_at", episode.CreatedAt);
    json.Field("audio", episode.AudioPath);
    json.Field("audio_url", fullURL(link, episode.AudioPath));
    json.Field("audio_size", episode.Audio.Size);
    json.Field("audio_duration", episode.Audio.Duration);
    json.Field("audio_type", episode.Audio.MediaType);
    json.Field("image", episode.ImagePath);
    json.Field("image_url", fullURL(link, episode.ImagePath));
    json.Field("number", episode.Details.Number);
    json.Field("season", episode.Details.Season);
    json.Field("episode_type", episode.Details.Type);
    json.Field("explicit", episode.Details.Explicit);
    json.Field("draft", episode.Draft);
    json.EndObject();
}

// Names both the top directory inside the archive and the download itself. Without a slug the
// user's ID stands in, so user 42 gets "podcast-42".
std::string archiveDir(const store::User& owner) {
    return owner.PodcastSlug.empty() ? "podcast-" + std::to_string(owner.ID) : owner.PodcastSlug;
}

} // namespace

std::optional<std::string> ArchivePath(std::string_view upload_path) {
    // A NUL would end the path early in a system call, so the file opened would not be the one
    // named.
    if (upload_path.starts_with('/') || upload_path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string clean;
    while (!upload_path.empty()) {
        const std::size_t slash = upload_path.find('/');
        const std::string_view part = upload_path.substr(0, slash);
        // Without another slash the rest becomes empty, which ends the loop after this segment.
        // "./images//a.png" gives ".", "images", "" and "a.png", and comes out as "images/a.png".
        upload_path =
            slash == std::string_view::npos ? std::string_view() : upload_path.substr(slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        // A parent segment is refused rather than resolved, so even "a/../b" gives nothing.
        if (part == "..") {
            return std::nullopt;
        }
        if (!clean.empty()) {
            clean.push_back('/');
        }
        clean += part;
    }
    // Reached with nothing kept for "", "." or "./", which name no file.
    if (clean.empty()) {
        return std::nullopt;
    }
    return clean;
}

std::string RFC3339(const store::Time& time) {
    const store::Civil c = store::ToCivil(time);
    std::string out;
    out.reserve(40);
    appendDigits(out, c.year, 4);
    out.push_back('-');
    appendDigits(out, c.month, 2);
    out.push_back('-');
    appendDigits(out, c.day, 2);
    out.push_back('T');
    appendDigits(out, c.hour, 2);
    out.push_back(':');
    appendDigits(out, c.minute, 2);
    out.push_back(':');
    appendDigits(out, c.second, 2);
    if (time.nanos != 0) {
        std::string fraction;
        // The nanoseconds need all nine digits before trailing zeros go: 5000000 becomes
        // "005000000", then "005". Unpadded it would read as half a second.
        appendDigits(fraction, time.nanos, 9);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        out.push_back('.');
        out += fraction;
    }
    // The sign is taken off before dividing and written separately: -12600 seconds is 210 minutes,
    // giving "-03:30". An offset of zero comes out as "+00:00", not "Z".
    const std::int32_t minutes = (time.offset < 0 ? -time.offset : time.offset) / 60;
    out.push_back(time.offset < 0 ? '-' : '+');
    appendDigits(out, minutes / 60, 2);
    out.push_back(':');
    appendDigits(out, minutes % 60, 2);
    return out;
}

std::string ExportJSON(const ExportContents& contents) {
    std::string out;
    JSONWriter json(out);
    json.BeginObject();
    json.Field("format", "echomill-export");
    json.Field("version", std::int64_t{1});
    json.Field("exported_at", RFC3339(contents.exported_at));
    json.Field("link", contents.link);
    json.Field("feed", kFeedName);
    writePodcast(json, contents.owner, contents.link);
    json.Key("episodes");
    json.BeginArray();
    for (const store::Episode& episode : contents.episodes) {
        writeEpisode(json, episode, contents.link);
    }
    json.EndArray();
    json.Key("files");
    json.BeginArray();
    for (const ExportFile& file : contents.files) {
        json.BeginObject();
        json.Field("name", std::string(kUploadsDir) + file.path);
        json.Field("path", file.path);
        json.Field("size", static_cast<std::int64_t>(file.size));
        json.EndObject();
    }
    json.EndArray();
    json.Key("missing_files");
    json.BeginArray();
    for (const std::string& path : contents.missing) {
        json.String(path);
    }
    json.EndArray();
    json.EndObject();
    return out;
}

void ExportHandler::ServeExport(http::ResponseWriter& w, http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
        http::error(w, "method not allowed", 405);
        return;
    }
    auto show = Store.ShowOf(UserIDFromContext(r));
    if (!show) {
        if (StoreUnavailable(show.error())) {
            ServeUnavailable(w);
        } else {
            http::error(w, "failed to load episodes", 500);
        }
        return;
    }
    // Runs before the JSON and the feed are built, so both see the episodes as this call leaves
    // them.
    CompleteAudioFacts(show->Episodes, UploadDir);
    // O_PATH gives a descriptor that serves as a starting point for opening files but can't be
    // read itself. It later moves into ArchiveParts, so the survey and the sending work beneath
    // the same directory.
    http::Fd root(::open(UploadDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FoundFiles found = findFiles(root.get(), namedPaths(show->Owner, show->Episodes));
    const std::string dir = archiveDir(show->Owner) + "/";
    std::vector<Member> members;
    members.reserve(found.files.size() + 2);
    // Read once, so the export time in the JSON, the choice of public episodes and the times of
    // the two generated members all agree.
    const store::Time now = store::Now();
    // The JSON gets every episode, drafts included; only the feed below is filtered.
    std::string json = ExportJSON({.owner = show->Owner,
                                   .episodes = show->Episodes,
                                   .files = found.files,
                                   .missing = found.missing,
                                   .link = Link,
                                   .exported_at = now});
    // The feed as listeners have it now: no draft, nothing scheduled.
    std::vector<store::Episode> public_episodes;
    std::copy_if(
        show->Episodes.begin(),
        show->Episodes.end(),
        std::back_inserter(public_episodes),
        [&now](const store::Episode& episode) { return IsPublicAt(episode, now.seconds); });
    std::string feed = WriteFeed(BuildFeed(show->Owner, std::move(public_episodes), Link));
    // The items of a braced list are evaluated left to right, so the size is taken before the
    // string is moved out. The JSON member below depends on the same order.
    members.push_back(
        {dir + std::string(kFeedName), feed.size(), now.seconds, std::move(feed), {}});
    members.push_back(
        {dir + std::string(kJSONName), json.size(), now.seconds, std::move(json), {}});
    for (const ExportFile& file : found.files) {
        members.push_back(
            {dir + std::string(kUploadsDir) + file.path, file.size, file.mtime, {}, file.path});
    }
    // This sum must equal what ArchiveParts sends: headers, data, padding and end marker. A
    // 1000-byte member with a single 512-byte header adds 1536. Anything that changes the parts
    // has to change this too.
    std::uint64_t length = TarEnd().size();
    for (const Member& member : members) {
        length += TarMemberBytes({member.name, member.size, member.mtime});
    }
    w.header().set("Content-Type", "application/x-tar");
    w.header().set("Content-Disposition",
                   "attachment; filename=\"" + archiveDir(show->Owner) + ".tar\"");
    // The whole show, for its owner only.
    w.header().set("Cache-Control", "private, no-store");
    w.header().set("X-Content-Type-Options", "nosniff");
    // A failure here has already ended the connection; nothing more can be said.
    (void)w.send_parts(std::make_unique<ArchiveParts>(std::move(root), std::move(members)), length);
}

} // namespace handler
