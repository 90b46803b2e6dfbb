#include "http/open_beneath.hpp"

#include <atomic>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace http {

namespace {

// Set once a kernel has told us it lacks openat2 (or a filter forbids it).
std::atomic<bool> openat2_missing{false};

std::expected<Fd, int> openWithOpenat2(int dir_fd, const std::string& path, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof(how));
        if (fd >= 0) {
            return Fd(static_cast<int>(fd));
        }
        // openat2 may ask to retry when a rename raced the lookup.
        if (errno != EINTR && errno != EAGAIN) {
            return std::unexpected(errno);
        }
    }
}

bool isDotSegment(std::string_view segment) {
    return segment == "." || segment == "..";
}

// Each directory on the way is opened with O_NOFOLLOW from the one before,
// so a link anywhere (or a ".." that could climb out) stops the walk.
std::expected<Fd, int> openByComponents(int dir_fd, std::string_view relative, int flags) {
    if (relative.starts_with('/')) {
        return std::unexpected(EXDEV);
    }
    bool wants_dir = relative.ends_with('/');
    while (wants_dir && relative.ends_with('/')) {
        relative.remove_suffix(1);
    }
    Fd current;
    int at = dir_fd;
    while (true) {
        std::size_t slash = relative.find('/');
        std::string segment(relative.substr(0, slash));
        if (segment.empty() || isDotSegment(segment)) {
            return std::unexpected(segment.empty() ? ENOENT : EXDEV);
        }
        bool last = slash == std::string_view::npos;
        int segment_flags = last ? flags | O_NOFOLLOW | (wants_dir ? O_DIRECTORY : 0)
                                 : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(at, segment.c_str(), segment_flags);
        if (fd < 0) {
            // An intermediate link opened with O_PATH|O_NOFOLLOW|O_DIRECTORY
            // reports ENOTDIR; call it what it is.
            int err = errno;
            if (err == ENOTDIR && !last) {
                struct stat st{};
                if (::fstatat(at, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode)) {
                    err = ELOOP;
                }
            }
            return std::unexpected(err);
        }
        current.reset(fd);
        at = current.get();
        if (last) {
            return current;
        }
        relative.remove_prefix(slash + 1);
    }
}

} // namespace

std::expected<Fd, int>
OpenBeneath(int dir_fd, std::string_view relative, int flags, BeneathMethod method) {
    if (relative.find('\0') != std::string_view::npos) {
        return std::unexpected(ENOENT);
    }
    if (method == BeneathMethod::kBest && !openat2_missing.load(std::memory_order_relaxed)) {
        auto opened = openWithOpenat2(dir_fd, std::string(relative), flags);
        if (opened || (opened.error() != ENOSYS && opened.error() != EPERM)) {
            return opened;
        }
        // EPERM comes from seccomp filters that predate the call; a real
        // permission problem shows again on the walk below.
        openat2_missing.store(true, std::memory_order_relaxed);
    }
    return openByComponents(dir_fd, relative, flags);
}

} // namespace http
