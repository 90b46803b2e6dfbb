// Fd: the one owning file descriptor type, closed when it goes out of scope.
#pragma once

#include <utility>

namespace http {

class Fd {
public:
    Fd() = default;

    explicit Fd(int fd)
        : fd_(fd) {}

    Fd(Fd&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)) {}

    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }

    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }

    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    // Closes what is held (if anything) and takes `fd`.
    void reset(int fd = -1) noexcept;

    // Gives the descriptor up without closing it.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes now and returns errno or 0: some file systems report a delayed
    // write error only there.
    [[nodiscard]] int close() noexcept;

private:
    int fd_ = -1;
};

} // namespace http
