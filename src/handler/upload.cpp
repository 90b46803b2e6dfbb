// Upload storage: safe time-stamped names under the upload root, files that
// never replace one another, and public serving that can't run script.
#include "handler/episode.hpp"
#include "handler/files.hpp"
#include "http/file_server.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace handler {

namespace {

namespace fs = std::filesystem;

// Each retry reads the clock again, so a handful always suffices in practice;
// the bound only keeps a broken clock from looping forever.
constexpr int kMaxNameAttempts = 64;
// NAME_MAX on every Linux file system we store on.
constexpr std::size_t kMaxNameBytes = 255;
// "9223372036854775807_": the widest time prefix.
constexpr std::size_t kMaxPrefixBytes = 20;

// /proc/self/status tells the umask without changing it; umask(2) can only
// read it by setting it, which is safe only before any thread starts.
[[nodiscard]] mode_t readUmask() {
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        UniqueFd status(fd);
        std::array<char, 8192> buffer{};
        ssize_t n = ::read(status.get(), buffer.data(), buffer.size() - 1);
        if (n > 0) {
            std::string_view text(buffer.data(), static_cast<std::size_t>(n));
            constexpr std::string_view kKey = "\nUmask:";
            if (auto at = text.find(kKey); at != std::string_view::npos) {
                char* end = nullptr;
                unsigned long mask = std::strtoul(buffer.data() + at + kKey.size(), &end, 8);
                if (end != buffer.data() + at + kKey.size()) {
                    return static_cast<mode_t>(mask & 0777);
                }
            }
        }
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Read during static initialisation, while the process has one thread.
const mode_t kProcessUmask = readUmask();

[[nodiscard]] std::int64_t realtimeNanos() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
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

// The new file, or nullopt when the name is taken.
[[nodiscard]] http::Result<std::optional<int>> createExclusive(const fs::path& target) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
        return fd;
    }
    if (errno == EEXIST) {
        return std::nullopt;
    }
    return http::Fail(OsError("open", target, errno));
}

// Each placement answers true when the file is in place, false when the name
// was taken (the caller picks another), or the error. A failed copy leaves the
// partly written file where it is.
[[nodiscard]] http::Result<bool> finishFile(UniqueFd& out, const fs::path& target) {
    if (int err = out.close(); err != 0) {
        return http::Fail(OsError("close", target, err));
    }
    return true;
}

[[nodiscard]] http::Result<bool> placeMemory(std::string_view data, const fs::path& target) {
    auto created = createExclusive(target);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (!*created) {
        return false;
    }
    UniqueFd out(**created);
    if (int err = WriteAll(out.get(), data); err != 0) {
        return http::Fail(OsError("write", target, err));
    }
    return finishFile(out, target);
}

[[nodiscard]] http::Result<bool> copySpool(const fs::path& spool, const fs::path& target) {
    UniqueFd in(::open(spool.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
        return http::Fail(OsError("open", spool, errno));
    }
    auto created = createExclusive(target);
    if (!created) {
        return std::unexpected(created.error());
    }
    if (!*created) {
        return false;
    }
    UniqueFd out(**created);
    if (int err = CopyFd(in.get(), out.get()); err != 0) {
        return http::Fail(OsError("write", target, err));
    }
    return finishFile(out, target);
}

// A spooled upload is renamed into place when it can be, so its bytes are
// never copied at all; RENAME_NOREPLACE keeps the never-replace guarantee.
[[nodiscard]] http::Result<bool> placeSpool(http::FormFile& file, const fs::path& target) {
    if (::renameat2(
            AT_FDCWD, file.spool_path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        file.release_spool();
        // The spool was private (0600); stored files get the usual mode.
        if (::chmod(target.c_str(), kFileMode & ~kProcessUmask) != 0) {
            int err = errno;
            ::unlink(target.c_str());
            return http::Fail(OsError("chmod", target, err));
        }
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // Another file system, or one without RENAME_NOREPLACE: copy in the kernel.
    // Any other rename failure shows up again, with its own text, when copying.
    return copySpool(file.spool_path(), target);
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

// Stored media never change under their unique names, so caches may keep
// them for good; the cover keeps its name across replacements ("podcast7.png")
// and must be revalidated soon.
std::string_view uploadCacheControl(std::string_view relative) {
    constexpr std::string_view kCover = "images/podcast";
    bool is_cover = false;
    if (relative.starts_with(kCover)) {
        std::string_view rest = relative.substr(kCover.size());
        std::size_t digits = rest.find_first_not_of("-0123456789");
        is_cover = digits != 0 && digits != std::string_view::npos && rest[digits] == '.' &&
                   rest.find('/') == std::string_view::npos;
    }
    return is_cover ? "public, max-age=300, must-revalidate"
                    : "public, max-age=31536000, immutable";
}

} // namespace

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

http::Result<std::string> storeUploadedFile(const std::filesystem::path& root,
                                            http::FormFile& file,
                                            std::string_view category,
                                            const UploadClock& now) {
    if (!validCategory(category)) {
        return http::Fail("invalid upload category");
    }
    // A spool already renamed into place leaves an empty in-memory file behind;
    // storing that again would silently store nothing.
    if (file.in_memory() && file.memory().size() != file.size()) {
        return http::Fail("upload already stored");
    }
    NameParts parts = splitName(sanitizeFilename(file.filename));
    fs::path dir = root / std::string(category);
    if (auto made = MakeDirs(dir); !made) {
        return std::unexpected(made.error());
    }
    fs::path target;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
        std::string name = storedName(now(), parts);
        target = dir / name;
        auto placed =
            file.in_memory() ? placeMemory(file.memory(), target) : placeSpool(file, target);
        if (!placed) {
            return std::unexpected(placed.error());
        }
        if (*placed) {
            return std::string(category) + "/" + name;
        }
    }
    return http::Fail(OsError("open", target, EEXIST));
}

http::Result<std::string> EpisodeHandler::saveUploadedFile(http::Request& r,
                                                           std::string_view field,
                                                           std::string_view category) {
    auto file = r.form_file(field);
    if (!file) {
        return std::unexpected(file.error());
    }
    return storeUploadedFile(UploadDir, **file, category, realtimeNanos);
}

void EpisodeHandler::removeUploadedFile(std::string_view upload_path) {
    if (!insideUploadTree(upload_path)) {
        return;
    }
    ::unlink((UploadDir / std::string(upload_path)).c_str());
}

void EpisodeHandler::ServeUpload(http::ResponseWriter& w, http::Request& r) {
    // Uploads are anyone's content: a stored HTML or SVG file must never be
    // sniffed into a page or run script in the site's origin, whatever the answer.
    w.header().set("X-Content-Type-Options", "nosniff");
    w.header().set("Content-Security-Policy", "sandbox");
    constexpr std::string_view kPrefix = "/uploads/";
    std::string_view path = r.path;
    if (!path.starts_with(kPrefix)) {
        http::error(w, "invalid path", 400);
        return;
    }
    std::string_view rest = path.substr(kPrefix.size());
    if (rest.find("..") != std::string_view::npos || rest.find('\0') != std::string_view::npos ||
        rest.starts_with('/')) {
        http::error(w, "invalid path", 400);
        return;
    }
    w.header().set("Cache-Control", uploadCacheControl(rest));
    http::ServeFileBeneath(w, r, UploadDir, rest);
}

} // namespace handler
