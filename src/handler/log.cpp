#include "handler/log.hpp"

#include <cerrno>
#include <ctime>
#include <string>

#include <unistd.h>

namespace handler {

namespace {

std::string timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
    return std::string(buffer, n);
}

} // namespace

void LogLine(std::string_view message) {
    std::string line = timestamp();
    line.append(message);
    line.push_back('\n');
    // One write keeps the line whole; a failed log write has nowhere to be reported.
    while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
    }
}

} // namespace handler
