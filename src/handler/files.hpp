// File-system helpers shared by the upload and cover storage: descriptors that
// close themselves, directories made level by level, and copies in the kernel.
#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace handler {

// Stored files and directories get these before the process's umask.
inline constexpr mode_t kFileMode = 0666;
inline constexpr mode_t kDirMode = 0755;

using UniqueFd = http::Fd;

// The file system's error in the form "open uploads/audio/x.mp3: permission denied".
[[nodiscard]] std::string OsError(std::string_view op, const std::filesystem::path& path, int err);

// mkdir(2) per missing level with kDirMode, rather than create_directories' 0777.
[[nodiscard]] http::Result<void> MakeDirs(const std::filesystem::path& dir);

// Writes all of `data`; returns 0 or errno.
[[nodiscard]] int WriteAll(int fd, std::string_view data);

// Copies the rest of `in` into `out` inside the kernel: copy_file_range, then
// sendfile, then (for file systems that offer neither) a plain read/write loop.
// Returns 0 or errno.
[[nodiscard]] int CopyFd(int in, int out);

} // namespace handler
