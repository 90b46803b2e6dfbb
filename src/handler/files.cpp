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

Result<void> MakeDirs(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {};
    }
    fs::path current;
    for (const fs::path& part : dir) {
        current /= part;
        if (part.empty() || part == "/") {
            continue;
        }
        if (::mkdir(current.c_str(), kDirMode) == 0) {
            continue;
        }
        int err = errno;
        if (err != EEXIST) {
            return Fail(OsError("mkdir", current, err));
        }
        if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return Fail(OsError("mkdir", current, ENOTDIR));
        }
    }
    return {};
}

namespace {

// What a failed system call `op` on a descriptor leaves: its errno, with a
// full disk as the kind the answer depends on.
std::unexpected<Error> descriptorFailure(std::string_view op, int err) {
    return std::unexpected(Error{
        .kind = err == ENOSPC || err == EDQUOT ? Error::Kind::NoSpace : Error::Kind::Other,
        .message = std::string(op) + ": " + http::ErrnoText(err),
        .os_error = err,
    });
}

} // namespace

Result<void> WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return descriptorFailure("write", errno);
        }
        if (n == 0) {
            return descriptorFailure("write", EIO);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

[[nodiscard]] bool copyUnsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

} // namespace

// Offsets live in the descriptors, so each fallback resumes where the last stopped.
Result<void> CopyFd(int in, int out) {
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
                if (auto written =
                        WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                    !written) {
                    return written;
                }
            }
        }
        if (n == 0) {
            return {};
        }
        if (n < 0 && errno != EINTR) {
            return descriptorFailure("copy", errno);
        }
    }
}

} // namespace handler
