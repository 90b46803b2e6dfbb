// Files in a test's directory, reproducible bytes and HTTP dates.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace itest {

void WriteFile(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] std::string ReadFile(const std::filesystem::path& path);
// Every regular file under `root`, as paths relative to it ("audio/1_a.mp3").
[[nodiscard]] std::set<std::string> FilesUnder(const std::filesystem::path& root);
// Deterministic pseudo-random bytes, so a failed comparison can be reproduced.
[[nodiscard]] std::string RandomBytes(std::size_t size, std::uint64_t seed = 1);
// The peak resident memory of process `pid` (VmHWM), in KiB; 0 when unknown.
[[nodiscard]] std::uint64_t PeakMemoryKiB(pid_t pid);
// The RFC 1123 GMT form used by HTTP dates ("Wed, 08 Jul 2026 09:30:00 GMT").
[[nodiscard]] std::string HttpDate(std::chrono::system_clock::time_point time);
} // namespace itest
