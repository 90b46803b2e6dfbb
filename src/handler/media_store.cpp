#include "handler/media_store.hpp"

#include "handler/password.hpp"
#include "handler/s3/client.hpp"
#include "http/file_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

// Each retry reads the clock again, so a handful always suffices in practice;
// the bound only keeps a broken clock from looping forever.
constexpr int kMaxNameAttempts = 64;
constexpr int kMaxTempAttempts = 8;
// NAME_MAX on every Linux file system we store on.
constexpr std::size_t kMaxNameBytes = 255;
// "9223372036854775807_": the widest time prefix.
constexpr std::size_t kMaxPrefixBytes = 20;
// Hidden, and never a name that storedName or a cover name can produce.
constexpr std::string_view kTempPrefix = ".echomill-tmp-";
// What covers were staged under before; a run killed mid-save left them.
constexpr std::string_view kOldCoverTempPrefix = ".podcast";
constexpr std::string_view kOldCoverTempMark = ".tmp-";

[[nodiscard]] bool noRoom(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// `what` names the file relative to the root: the podcaster sees this text.
[[nodiscard]] Error osFailure(std::string_view op, std::string_view what, int err) {
    if (noRoom(err)) {
        return Error{Error::Kind::NoSpace, std::string(kNoSpaceMessage), err};
    }
    return Error{Error::Kind::Other, OsError(op, fs::path(what), err), err};
}

[[nodiscard]] std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{Error::Kind::Other, std::move(message)});
}

// Categories come from our own callers; still, one must never name a path
// outside its single directory level.
[[nodiscard]] bool validCategory(std::string_view category) {
    return !category.empty() && category != "." && category != ".." &&
           category.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

struct NameParts {
    std::string stem;
    std::string ext;
};

[[nodiscard]] NameParts splitName(std::string cleaned) {
    NameParts parts;
    if (auto dot = cleaned.rfind('.'); dot != std::string::npos) {
        parts.ext = cleaned.substr(dot);
        cleaned.resize(dot);
        parts.stem = std::move(cleaned);
    } else {
        parts.stem = std::move(cleaned);
        parts.ext = ".bin";
    }
    // A longer name could not be created at all; the stem gives way first.
    constexpr std::size_t kBudget = kMaxNameBytes - kMaxPrefixBytes;
    if (parts.ext.size() > kBudget) {
        parts.ext.resize(kBudget);
        parts.stem.clear();
    } else if (parts.stem.size() + parts.ext.size() > kBudget) {
        parts.stem.resize(kBudget - parts.ext.size());
    }
    return parts;
}

// "%d_%s%s", with every run of dots made one: the server refuses to serve any
// path containing "..", so a name like "a..b.mp3" would be stored unservable.
[[nodiscard]] std::string storedName(std::int64_t nanos, const NameParts& parts) {
    std::string raw = std::to_string(nanos) + "_" + parts.stem + parts.ext;
    std::string name;
    name.reserve(raw.size());
    for (char c : raw) {
        if (c == '.' && !name.empty() && name.back() == '.') {
            continue;
        }
        name.push_back(c);
    }
    return name;
}

// Stored paths may come from other tools: only plain relative paths below the
// root are ever removed.
[[nodiscard]] bool insideUploadTree(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

[[nodiscard]] Result<std::string> tempName() {
    std::array<unsigned char, 8> bytes{};
    if (auto filled = FillRandom(bytes); !filled) {
        return fail("random source: " + filled.error().message);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(kTempPrefix);
    for (unsigned char b : bytes) {
        name.push_back(kDigits[b >> 4]);
        name.push_back(kDigits[b & 0x0f]);
    }
    return name;
}

// A directory entry survives a crash only once the directory itself is flushed.
void syncDirectory(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

// An empty file in `dir` with no name, or with a hidden temporary one where
// the file system can't make unnamed files.
[[nodiscard]] Result<StagedFile> createIn(const fs::path& dir, std::string_view category) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        return StagedFile(UniqueFd(fd), dir, std::string());
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(osFailure("create in", category, errno));
    }
    for (int attempt = 0; attempt < kMaxTempAttempts; ++attempt) {
        auto name = tempName();
        if (!name) {
            return std::unexpected(name.error());
        }
        fd = ::open((dir / *name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
        if (fd >= 0) {
            return StagedFile(UniqueFd(fd), dir, std::move(*name));
        }
        if (errno != EEXIST) {
            return std::unexpected(osFailure("create in", category, errno));
        }
    }
    return std::unexpected(osFailure("create in", category, EEXIST));
}

// The whole upload into `out`, checked against its size and flushed.
[[nodiscard]] Result<void>
writeWhole(const http::FormFile& file, int out, std::string_view category) {
    if (auto room = http::EnsureRoom(out, file.size()); !room) {
        return std::unexpected(Error{Error::Kind::NoSpace, std::string(kNoSpaceMessage)});
    }
    if (!file.in_memory() && ::lseek(file.spool_fd(), 0, SEEK_SET) != 0) {
        return std::unexpected(osFailure("write in", category, errno));
    }
    Result<void> written =
        file.in_memory() ? WriteAll(out, file.memory()) : CopyFd(file.spool_fd(), out);
    if (!written) {
        return std::unexpected(osFailure("write in", category, written.error().os_error));
    }
    struct stat st{};
    if (::fstat(out, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != file.size()) {
        return fail("write in " + std::string(category) + ": the upload changed size");
    }
    if (::fsync(out) != 0) {
        return std::unexpected(osFailure("write in", category, errno));
    }
    return {};
}

[[nodiscard]] bool sameDevice(int fd, const fs::path& dir) {
    struct stat file_st{};
    struct stat dir_st{};
    return ::fstat(fd, &file_st) == 0 && ::stat(dir.c_str(), &dir_st) == 0 &&
           file_st.st_dev == dir_st.st_dev;
}

[[nodiscard]] bool isOwnTemporary(std::string_view name) {
    if (name.starts_with(kTempPrefix)) {
        return true;
    }
    if (!name.starts_with(kOldCoverTempPrefix)) {
        return false;
    }
    const std::size_t mark = name.find(kOldCoverTempMark);
    if (mark == std::string_view::npos || mark == kOldCoverTempPrefix.size()) {
        return false;
    }
    const std::string_view id =
        name.substr(kOldCoverTempPrefix.size(), mark - kOldCoverTempPrefix.size());
    return id.find_first_not_of("-0123456789") == std::string_view::npos;
}

// Unlinks the regular files of `dir` that `match`; symlinks and
// directories are left alone. `match` takes the name, or the name and the
// file's stat when it needs to see the file.
template <class Match>
void removeMatching(const fs::path& dir, Match match) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        constexpr bool kByName = std::is_invocable_v<Match&, std::string_view>;
        if constexpr (kByName) {
            if (!match(name)) {
                continue;
            }
        }
        struct stat st{};
        if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if constexpr (!kByName) {
            if (!match(name, st)) {
                continue;
            }
        }
        ::unlinkat(::dirfd(stream), entry->d_name, 0);
    }
    ::closedir(stream);
}

// Where this server stores uploads; anything else under the root (files an
// operator put there to be served) is never swept.
constexpr std::array<std::string_view, 4> kStoredCategories = {
    "audio", "images", "chapters", "transcripts"};

// A name this server gives what it stores: "<nanoseconds>_…" for an upload,
// "podcast<user id>.<ext>" for a cover. Hidden temporaries are the business
// of SweepTemporaries.
[[nodiscard]] bool isStoredName(std::string_view name) {
    const std::size_t digits = name.find_first_not_of("0123456789");
    if (digits != 0 && digits != std::string_view::npos && name[digits] == '_') {
        return true;
    }
    return IsCoverName(name);
}

// The later of the last change to the bytes and the last link or rename: a
// spool linked in after an hour-long upload is as new as its name.
[[nodiscard]] std::int64_t lastTouched(const struct stat& st) {
    return std::max<std::int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
}

// The bytes of an upload held in memory as a file, so that one path sends
// every upload to the bucket.
[[nodiscard]] Result<UniqueFd> memoryFile(std::string_view bytes) {
    UniqueFd fd(::memfd_create("echomill-upload", MFD_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(osFailure("write in", "memory", errno));
    }
    if (auto written = WriteAll(fd.get(), bytes); !written) {
        return std::unexpected(osFailure("write in", "memory", written.error().os_error));
    }
    return fd;
}

// What a process killed mid-upload left on the bucket: parts nobody will
// complete. One server writes beneath one prefix, and this runs before it
// serves, so every unfinished upload there is a leftover.
void abortPendingUploads(const s3::Client& bucket) {
    const std::string prefix = bucket.Key("");
    std::string key_marker;
    std::string id_marker;
    do {
        auto page = bucket.Pending(prefix, key_marker, id_marker);
        if (!page) {
            return;
        }
        for (const s3::PendingUpload& upload : page->uploads) {
            (void)bucket.Abort(upload.key, upload.upload_id);
        }
        key_marker = page->next_key_marker;
        id_marker = page->next_upload_id_marker;
    } while (!key_marker.empty());
}

// The nanoseconds a stored upload's name begins with: when it was named.
[[nodiscard]] std::optional<std::int64_t> namedAtSeconds(std::string_view name) {
    const std::size_t digits = name.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || name[digits] != '_' || digits > 18) {
        return std::nullopt;
    }
    return std::stoll(std::string(name.substr(0, digits))) / 1'000'000'000;
}

} // namespace

bool IsCoverName(std::string_view name) {
    if (!name.starts_with("podcast")) {
        return false;
    }
    std::string_view id = name.substr(7);
    if (id.starts_with('-')) {
        id.remove_prefix(1);
    }
    const std::size_t end = id.find_first_not_of("0123456789");
    return end != 0 && end != std::string_view::npos && id[end] == '.' &&
           id.find('/') == std::string_view::npos;
}

bool IsCoverPath(std::string_view upload_path) {
    constexpr std::string_view kImages = "images/";
    return upload_path.starts_with(kImages) && IsCoverName(upload_path.substr(kImages.size()));
}

bool MediaStore::InBucket(std::string_view upload_path) const {
    return bucket_ && !IsCoverPath(upload_path);
}

std::optional<std::uint64_t> MediaStore::Size(std::string_view upload_path) const {
    if (!insideUploadTree(upload_path)) {
        return std::nullopt;
    }
    if (InBucket(upload_path)) {
        auto head = bucket_->Head(bucket_->Key(upload_path));
        if (!head || !*head) {
            return std::nullopt;
        }
        return (*head)->size;
    }
    struct stat st{};
    if (::stat((root_ / std::string(upload_path)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> MediaStore::storeInBucket(const http::FormFile& file,
                                              std::string_view category) const {
    if (!validCategory(category)) {
        return fail("invalid upload category");
    }
    UniqueFd memory;
    int fd = -1;
    if (file.in_memory()) {
        auto made = memoryFile(file.memory());
        if (!made) {
            return std::unexpected(made.error());
        }
        memory = *std::move(made);
        fd = memory.get();
    } else {
        fd = file.spool_fd();
    }
    const NameParts parts = splitName(sanitizeFilename(file.filename));
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        const std::string upload_path = std::string(category) + "/" + storedName(clock_(), parts);
        const std::string key = bucket_->Key(upload_path);
        // Names are unique by the clock already; an object found there
        // (another server's, a clock set back) is never written over.
        auto existing = bucket_->Head(key);
        if (!existing) {
            return std::unexpected(existing.error());
        }
        if (*existing) {
            continue;
        }
        if (auto put = bucket_->PutFile(key, fd, file.size(), http::TypeByExtension(upload_path));
            !put) {
            return std::unexpected(put.error());
        }
        return upload_path;
    }
    return fail("no free name for the upload in " + std::string(category));
}

std::size_t MediaStore::sweepBucket(const std::function<bool(std::string_view)>& named,
                                    std::int64_t min_age_seconds) const {
    const std::int64_t newest = clock_() / 1'000'000'000 - min_age_seconds;
    const std::string root_key = bucket_->Key("");
    std::size_t removed = 0;
    for (std::string_view category : kStoredCategories) {
        const std::string prefix = root_key + std::string(category) + "/";
        std::string token;
        do {
            auto page = bucket_->List(prefix, token);
            if (!page) {
                return removed;
            }
            for (const s3::ListedObject& object : page->objects) {
                const std::string_view upload_path =
                    std::string_view(object.key).substr(root_key.size());
                const std::string_view name = upload_path.substr(category.size() + 1);
                const std::optional<std::int64_t> named_at = namedAtSeconds(name);
                if (!named_at || *named_at > newest || name.find('/') != std::string_view::npos ||
                    named(upload_path)) {
                    continue;
                }
                if (bucket_->Delete(object.key)) {
                    ++removed;
                }
            }
            token = page->next_token;
        } while (!token.empty());
    }
    return removed;
}

std::optional<FileSystemRoom> ReadRoom(const fs::path& path) {
    struct statvfs vfs{};
    if (::statvfs(path.c_str(), &vfs) != 0) {
        return std::nullopt;
    }
    const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    return FileSystemRoom{.size = static_cast<std::uint64_t>(vfs.f_blocks) * unit,
                          .available = static_cast<std::uint64_t>(vfs.f_bavail) * unit};
}

DiskReserve::DiskReserve(fs::path on, RoomReader read)
    : on_(std::move(on))
    , read_(std::move(read)) {}

Result<void> DiskReserve::Ensure(std::uint64_t bytes) const {
    if (!read_) {
        return {};
    }
    const std::optional<FileSystemRoom> room = read_(on_);
    if (!room) {
        return {};
    }
    const std::uint64_t keep = http::RoomToKeep(room->size);
    if (room->available < keep || room->available - keep < bytes) {
        return std::unexpected(Error{Error::Kind::NoSpace, "the disk's kept room would be used"});
    }
    return {};
}

void ChargeSpoolsToAccount(http::Request& r) {
    r.multipart_limits.spool_owner =
        r.user_id > 0 ? static_cast<std::uint64_t>(r.user_id) : http::SpoolBudget::kNoOwner;
}

Result<std::uint64_t>
StoredMediaBytes(store::Store& store, const fs::path& upload_root, std::int64_t user) {
    auto usage = store.AccountMediaUsage(user);
    if (!usage) {
        return fail("reading stored media: " + usage.error().message);
    }
    std::uint64_t bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(usage->AudioBytes, 0));
    for (const std::string& path : usage->ImagePaths) {
        struct stat st{};
        if (insideUploadTree(path) && ::stat((upload_root / path).c_str(), &st) == 0 &&
            S_ISREG(st.st_mode)) {
            bytes += static_cast<std::uint64_t>(st.st_size);
        }
    }
    return bytes;
}

std::int64_t RealtimeNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string sanitizeFilename(std::string_view name) {
    while (!name.empty() && name.back() == '/') {
        name.remove_suffix(1);
    }
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
            out.push_back(c);
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        }
    }
    return out;
}

// StagedFile

StagedFile::StagedFile(UniqueFd fd, fs::path dir, std::string temp_name)
    : fd_(std::move(fd))
    , dir_(std::move(dir))
    , temp_name_(std::move(temp_name)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::move(other.fd_))
    , dir_(std::move(other.dir_))
    , temp_name_(std::exchange(other.temp_name_, std::string()))
    , placed_(other.placed_) {}

StagedFile::~StagedFile() {
    if (!temp_name_.empty() && !placed_) {
        ::unlink((dir_ / temp_name_).c_str());
    }
}

// 0 or errno. An unnamed file is named through /proc, which needs no
// privilege; AT_EMPTY_PATH is the way where /proc is not mounted.
int StagedFile::linkTo(const fs::path& target) const {
    if (!temp_name_.empty()) {
        return ::link((dir_ / temp_name_).c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) {
        return errno;
    }
    return ::linkat(fd_.get(), "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

Result<bool> StagedFile::LinkNew(std::string_view name) {
    const fs::path target = dir_ / std::string(name);
    if (int err = linkTo(target); err != 0) {
        if (err == EEXIST) {
            return false;
        }
        return std::unexpected(
            osFailure("link", (dir_.filename() / std::string(name)).string(), err));
    }
    if (!temp_name_.empty()) {
        ::unlink((dir_ / temp_name_).c_str());
    }
    placed_ = true;
    syncDirectory(dir_);
    return true;
}

// rename(2) is the only step that replaces a name atomically, and it needs a
// name to start from: an unnamed file gets a hidden one first.
Result<void> StagedFile::Replace(std::string_view name) {
    const std::string shown = (dir_.filename() / std::string(name)).string();
    if (temp_name_.empty()) {
        for (int attempt = 0; attempt < kMaxTempAttempts && temp_name_.empty(); ++attempt) {
            auto hidden = tempName();
            if (!hidden) {
                return std::unexpected(hidden.error());
            }
            if (int err = linkTo(dir_ / *hidden); err == 0) {
                temp_name_ = std::move(*hidden);
            } else if (err != EEXIST) {
                return std::unexpected(osFailure("link", shown, err));
            }
        }
        if (temp_name_.empty()) {
            return std::unexpected(osFailure("link", shown, EEXIST));
        }
    }
    if (::rename((dir_ / temp_name_).c_str(), (dir_ / std::string(name)).c_str()) != 0) {
        return std::unexpected(osFailure("rename", shown, errno));
    }
    placed_ = true;
    syncDirectory(dir_);
    return {};
}

// MediaStore

MediaStore::MediaStore(fs::path root, UploadClock clock)
    : root_(std::move(root))
    , clock_(std::move(clock)) {}

Result<StagedFile>
MediaStore::Stage(const http::FormFile& file, std::string_view category, bool copy) {
    if (!validCategory(category)) {
        return fail("invalid upload category");
    }
    const fs::path dir = root_ / std::string(category);
    if (auto made = MakeDirs(dir); !made) {
        return fail("could not make the " + std::string(category) + " directory");
    }
    // A spool on the same file system is already an unnamed file with the
    // whole upload: flushed, it is linked as it stands, its bytes never copied.
    if (!copy && !file.in_memory() && file.spool_linkable() && sameDevice(file.spool_fd(), dir)) {
        struct stat st{};
        if (::fstat(file.spool_fd(), &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) != file.size()) {
            return fail("write in " + std::string(category) + ": the upload changed size");
        }
        if (::fsync(file.spool_fd()) != 0) {
            return std::unexpected(osFailure("write in", category, errno));
        }
        UniqueFd fd(::fcntl(file.spool_fd(), F_DUPFD_CLOEXEC, 0));
        if (!fd.valid()) {
            return std::unexpected(osFailure("write in", category, errno));
        }
        return StagedFile(std::move(fd), dir, std::string());
    }
    auto staged = createIn(dir, category);
    if (!staged) {
        return staged;
    }
    if (auto written = writeWhole(file, staged->fd(), category); !written) {
        return std::unexpected(written.error());
    }
    return staged;
}

Result<std::string> MediaStore::StoreUpload(const http::FormFile& file, std::string_view category) {
    if (bucket_) {
        return storeInBucket(file, category);
    }
    std::optional<StagedFile> staged;
    if (auto first = Stage(file, category); first) {
        staged.emplace(std::move(*first));
    } else {
        return std::unexpected(first.error());
    }
    const NameParts parts = splitName(sanitizeFilename(file.filename));
    bool copied = false;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = storedName(clock_(), parts);
        auto placed = staged->LinkNew(name);
        // One file system seen through two mounts (a bind mount) can't link
        // across them: the spool is copied after all.
        if (!placed && placed.error().os_error == EXDEV && !copied) {
            copied = true;
            auto copy = Stage(file, category, true);
            if (!copy) {
                return std::unexpected(copy.error());
            }
            staged.reset();
            staged.emplace(std::move(*copy));
            continue;
        }
        if (!placed) {
            return std::unexpected(placed.error());
        }
        if (*placed) {
            return std::string(category) + "/" + name;
        }
    }
    return std::unexpected(osFailure("link in", category, EEXIST));
}

Result<std::string> MediaStore::PlaceFile(const fs::path& from,
                                          std::string_view category,
                                          std::string_view client_name) const {
    if (auto made = MakeDirs(root_ / std::string(category)); !made) {
        return std::unexpected(made.error());
    }
    const NameParts parts = splitName(sanitizeFilename(client_name));
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = storedName(clock_(), parts);
        const fs::path target = root_ / std::string(category) / name;
        // A link never replaces a file; the old name goes once the new one is there.
        if (::link(from.c_str(), target.c_str()) == 0) {
            ::unlink(from.c_str());
            return std::string(category) + "/" + name;
        }
        if (errno != EEXIST) {
            return std::unexpected(osFailure("link in", category, errno));
        }
    }
    return std::unexpected(osFailure("link in", category, EEXIST));
}

void MediaStore::Remove(std::string_view upload_path) const {
    if (!insideUploadTree(upload_path)) {
        return;
    }
    if (InBucket(upload_path)) {
        (void)bucket_->Delete(bucket_->Key(upload_path));
        return;
    }
    ::unlink((root_ / std::string(upload_path)).c_str());
}

std::optional<std::string> MediaStore::ChangeExtension(std::string_view upload_path,
                                                       std::string_view extension) const {
    if (!insideUploadTree(upload_path)) {
        return std::nullopt;
    }
    const std::filesystem::path old_name{std::string(upload_path)};
    std::filesystem::path new_name = old_name;
    new_name.replace_extension(std::string(extension));
    if (InBucket(upload_path)) {
        // A bucket renames by copying; the new name must not exist yet.
        const std::string to = bucket_->Key(new_name.generic_string());
        auto taken = bucket_->Head(to);
        if (!taken || *taken || !bucket_->Copy(bucket_->Key(upload_path), to)) {
            return std::nullopt;
        }
        (void)bucket_->Delete(bucket_->Key(upload_path));
        return new_name.generic_string();
    }
    const std::filesystem::path from = root_ / old_name;
    const std::filesystem::path to = root_ / new_name;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return std::nullopt;
    }
    return new_name.generic_string();
}

bool MediaStore::SameFile(std::string_view a, std::string_view b) const {
    if (!insideUploadTree(a) || !insideUploadTree(b)) {
        return false;
    }
    struct stat sa{};
    struct stat sb{};
    return ::stat((root_ / std::string(a)).c_str(), &sa) == 0 &&
           ::stat((root_ / std::string(b)).c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

void MediaStore::SweepTemporaries(const fs::path& spool_dir) const {
    removeMatching(spool_dir,
                   [](std::string_view name) { return name.starts_with(http::kSpoolPrefix); });
    if (bucket_) {
        abortPendingUploads(*bucket_);
    }
    DIR* stream = ::opendir(root_.c_str());
    if (stream == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        struct stat st{};
        if (name == "." || name == ".." ||
            ::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
            continue;
        }
        removeMatching(root_ / std::string(name), isOwnTemporary);
    }
    ::closedir(stream);
}

std::size_t MediaStore::SweepUnnamed(const std::function<bool(std::string_view)>& named,
                                     std::int64_t min_age_seconds) const {
    if (bucket_) {
        return sweepBucket(named, min_age_seconds);
    }
    const std::int64_t newest = clock_() / 1'000'000'000 - min_age_seconds;
    std::size_t removed = 0;
    for (std::string_view category : kStoredCategories) {
        const std::string prefix = std::string(category) + "/";
        std::string upload_path;
        removeMatching(root_ / std::string(category),
                       [&](std::string_view name, const struct stat& st) {
                           if (!isStoredName(name) || lastTouched(st) > newest) {
                               return false;
                           }
                           upload_path.assign(prefix).append(name);
                           if (named(upload_path)) {
                               return false;
                           }
                           ++removed;
                           return true;
                       });
    }
    return removed;
}

} // namespace handler
