/*
 * Writes and reads whole files in binary, lists directory trees, makes repeatable bytes, reads a
 * process's peak memory from Linux's /proc and formats HTTP dates. The functions share no state
 * and can be called in any order. WriteFile reports a failed open or write to the running test,
 * whereas reading a missing file or listing a missing directory just gives an empty result.
 */
#include "test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace itest {

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    // The error is ignored because a directory that could not be made shows up as a failed open
    // below.
    std::filesystem::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        ADD_FAILURE() << "could not write " << path;
    }
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::set<std::string> FilesUnder(const std::filesystem::path& root) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
        if (it->is_regular_file()) {
            names.insert(std::filesystem::relative(it->path(), root).string());
        }
    }
    return names;
}

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t state = seed;
    for (std::size_t i = 0; i < size; i += 8) {
        // splitmix64
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The last word is cut to fit: for 10 bytes the second round copies only 2.
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return out;
}

std::uint64_t PeakMemoryKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // Skips the six characters of the label; stoull passes over the blanks and stops at
            // the unit.
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

std::string HttpDate(std::chrono::system_clock::time_point time) {
    // Fixed English names keep the date independent of the locale; tm_wday counts from Sunday as
    // 0.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char text[40];
    std::snprintf(text,
                  sizeof text,
                  "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[parts.tm_wday],
                  parts.tm_mday,
                  kMonths[parts.tm_mon],
                  parts.tm_year + 1900,
                  parts.tm_hour,
                  parts.tm_min,
                  parts.tm_sec);
    return text;
}

} // namespace itest
