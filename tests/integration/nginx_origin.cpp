/*
 * Runs a real nginx on the loopback address as an HTTPS origin whose files and access log a test
 * controls. The constructor makes a temporary directory, a self-signed certificate and a
 * configuration, starts nginx as a child and waits until its port accepts connections. It returns
 * early when a step fails, and pid_ is assigned only once the port answers. The destructor treats
 * the process and the directory separately, so it also cleans up after a start that got only
 * halfway.
 */
#include "nginx_origin.hpp"

#include "server_process.hpp"
#include "test_files.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace itest {

namespace fs = std::filesystem;

namespace {

bool connects(int port) {
    return Connection(port).ok();
}

} // namespace

NginxOrigin::NginxOrigin() {
    // mkdtemp writes the chosen name over the X's in place, so the string has to be modifiable.
    std::string pattern = (fs::temp_directory_path() / "echomill-nginx-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    dir_ = pattern;
    fs::create_directories(dir_ / "www");
    port_ = FreePort();
    const std::string make_cert =
        fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                    "-addext subjectAltName=IP:127.0.0.1 -keyout '{0}/key.pem' -out '{0}/cert.pem' "
                    ">/dev/null 2>&1",
                    dir_.string());
    if (std::system(make_cert.c_str()) != 0) {
        return;
    }
    // Doubled braces are fmt's escape for single ones. "daemon off" keeps nginx as the direct
    // child, so the pid from fork stays the one to signal and reap. Under root the workers must
    // stay root too, as mkdtemp's directory is open to its owner only.
    WriteFile(dir_ / "nginx.conf",
              fmt::format(R"(daemon off;
{user}
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 64; }}
http {{
  access_log {dir}/access.log;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  types {{ application/rss+xml xml; audio/mpeg mp3; image/png png; }}
  gzip on;
  gzip_min_length 0;
  gzip_types application/rss+xml;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {dir}/cert.pem;
    ssl_certificate_key {dir}/key.pem;
    root {dir}/www;
  }}
}}
)",
                          fmt::arg("dir", dir_.string()),
                          fmt::arg("port", port_),
                          fmt::arg("user", ::getuid() == 0 ? "user root;" : "")));
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string prefix = dir_.string();
        const std::string config = (dir_ / "nginx.conf").string();
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", config.c_str(), nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        if (connects(port_)) {
            pid_ = child;
            return;
        }
        int status = 0;
        // The child has already ended, for instance with 127 when nginx could not be run. This
        // call reaped it, so there is nothing left to kill.
        if (::waitpid(child, &status, WNOHANG) == child) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

NginxOrigin::~NginxOrigin() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!dir_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

void NginxOrigin::put(std::string_view path, std::string_view bytes) const {
    // relative_path drops the leading slash; joining an absolute path would discard dir_ and write
    // outside it.
    const fs::path file = dir_ / "www" / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    WriteFile(file, bytes);
}

std::string NginxOrigin::url(std::string_view path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::string NginxOrigin::access_log() const {
    return ReadFile(dir_ / "access.log");
}

} // namespace itest
