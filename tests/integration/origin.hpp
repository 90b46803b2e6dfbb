// A podcast host of the tests' own, on a thread: it serves what a test puts
// at each path, with ranges, gzip and redirects, and misbehaves on request
// (a body that stalls, one that breaks off once, a slow one). It writes down
// every request head it was sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace itest {

struct OriginFile {
    std::string body{};
    std::string content_type = "application/octet-stream";
    int status = 200;
    std::string location{}; // for a redirect
    bool gzip = false;      // sent compressed with Content-Encoding: gzip
    bool ranges = true;     // answers Range with 206
    bool send_length = true;
    // Misbehaviour.
    bool stall = false;               // sends half the body, then nothing until the end
    int drops = 0;                    // this many answers break off after half the body
    std::size_t bytes_per_second = 0; // 0: as fast as it goes
};

class Origin {
public:
    // Listens on `address` ("127.0.0.1" or "::1") on a free port.
    explicit Origin(std::string address = "127.0.0.1");
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;
    ~Origin();

    void put(const std::string& path, OriginFile file);
    // A 302 from `path` to `target`.
    void redirect(const std::string& path, const std::string& target);

    [[nodiscard]] int port() const { return port_; }

    // "http://127.0.0.1:port" + path ("http://[::1]:port" + path).
    [[nodiscard]] std::string url(std::string_view path) const;
    // Every request head received so far, in order.
    [[nodiscard]] std::vector<std::string> requests() const;

    // The most requests it was answering at one moment.
    [[nodiscard]] int most_at_once() const { return most_at_once_; }

    // The heads of requests for `path`.
    [[nodiscard]] std::vector<std::string> requests_for(std::string_view path) const;

private:
    void acceptLoop();
    void serve(int fd);

    std::string address_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> at_once_{0};
    std::atomic<int> most_at_once_{0};
    mutable std::mutex mutex_;
    std::map<std::string, OriginFile, std::less<>> files_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// The header's value in a request head ("" when absent); names compared without case.
[[nodiscard]] std::string HeadValue(std::string_view head, std::string_view name);

} // namespace itest
