/*
 * Wraps the system calls that create directories and move bytes between descriptors. Failures come
 * back as values: MakeDirs returns a message worded by OsError, while WriteAll and CopyFd return
 * the bare errno. CopyFd goes through WriteAll only in its last fallback, the read loop.
 */
#include "handler/files.hpp"

#include "http/text.hpp"

#include <array>
#include <cerrno>
#include <system_error>

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler {

namespace fs = std::filesystem;

std::string OsError(std::string_view op, const fs::path& path, int err) {
    std::string text = http::ErrnoText(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    std::string out(op);
    out += ' ';
    out += path.string();
    out += ": ";
    out += text;
    return out;
}

http::Result<void> MakeDirs(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {};
    }
    fs::path current;
    for (const fs::path& part : dir) {
        current /= part;
        // "/srv/a/" splits into "/", "srv", "a" and an empty part for the trailing slash; the
        // first and last name nothing to create.
        if (part.empty() || part == "/") {
            continue;
        }
        if (::mkdir(current.c_str(), kDirMode) == 0) {
            continue;
        }
        int err = errno;
        if (err != EEXIST) {
            return http::Fail(OsError("mkdir", current, err));
        }
        // EEXIST also comes when another process has just made the level, which is fine, or when a
        // file has that name, so stat tells the two apart.
        if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return http::Fail(OsError("mkdir", current, ENOTDIR));
        }
    }
    return {};
}

int WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        // A write that takes nothing sets no errno and would keep this loop turning forever.
        if (n == 0) {
            return EIO;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

[[nodiscard]] bool copyUnsupported(int err) {
    // EBADF is listed because copy_file_range gives it when the output was opened with O_APPEND. A
    // descriptor that is really bad fails again in the read loop, which reports it.
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

} // namespace

// Offsets live in the descriptors, so each fallback resumes where the last stopped.
int CopyFd(int in, int out) {
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    bool try_copy_range = true;
    bool try_sendfile = true;
    std::array<char, 64 * 1024> buffer{};
    while (true) {
        ssize_t n = 0;
        if (try_copy_range) {
            n = ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
            if (n < 0 && copyUnsupported(errno)) {
                try_copy_range = false;
                continue;
            }
        } else if (try_sendfile) {
            n = ::sendfile(out, in, nullptr, kChunk);
            if (n < 0 && copyUnsupported(errno)) {
                try_sendfile = false;
                continue;
            }
        } else {
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0) {
                if (int err =
                        WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                    err != 0) {
                    return err;
                }
            }
        }
        if (n == 0) {
            return 0;
        }
        // EINTR falls through to another turn with the same method.
        if (n < 0 && errno != EINTR) {
            return errno;
        }
    }
}

} // namespace handler
