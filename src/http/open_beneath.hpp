// Opening a path beneath a directory without ever following a symbolic link
// or leaving the directory: what a tree of other people's files needs.
#pragma once

#include "http/fd.hpp"

#include <expected>
#include <string_view>

namespace http {

enum class BeneathMethod {
    kBest,       // openat2(2) where the kernel has it, else kComponents
    kComponents, // one openat(2) with O_NOFOLLOW per path component
};

// Opens `relative` (no leading "/", no "." or ".." segment) beneath the
// directory `dir_fd` with `flags`; fails with an errno value (ELOOP for a
// symbolic link on the way, EXDEV for a way out of the directory). A
// trailing "/" asks for a directory.
[[nodiscard]] std::expected<Fd, int> OpenBeneath(int dir_fd,
                                                 std::string_view relative,
                                                 int flags,
                                                 BeneathMethod method = BeneathMethod::kBest);

} // namespace http
