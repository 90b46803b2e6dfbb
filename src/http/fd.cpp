/*
 * Closes the held descriptor only after swapping it out, so repeated calls can't close it twice.
 */
#include "http/fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace http {

void Fd::reset(int fd) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) {
        ::close(old);
    }
}

int Fd::close() noexcept {
    int fd = std::exchange(fd_, -1);
    // With nothing held, returns 0.
    return (fd >= 0 && ::close(fd) != 0) ? errno : 0;
}

} // namespace http
