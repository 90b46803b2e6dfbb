// Debian's nginx as a podcast host over HTTPS, for the import stories: a
// self-signed certificate made with openssl for 127.0.0.1, the files a test
// writes under its root, gzip for feeds, ranges as nginx serves them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace itest {

class NginxOrigin {
public:
    NginxOrigin();
    NginxOrigin(const NginxOrigin&) = delete;
    NginxOrigin& operator=(const NginxOrigin&) = delete;
    // Stops nginx (SIGTERM to its own process, then SIGKILL) and removes its directory.
    ~NginxOrigin();

    [[nodiscard]] bool ready() const { return pid_ > 0; }

    // Writes `bytes` at `path` under the served root.
    void put(std::string_view path, std::string_view bytes) const;
    // "https://127.0.0.1:port" + path.
    [[nodiscard]] std::string url(std::string_view path) const;

    // The certificate a client must trust to reach it.
    [[nodiscard]] std::filesystem::path certificate() const { return dir_ / "cert.pem"; }

    [[nodiscard]] std::string access_log() const;

private:
    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace itest
