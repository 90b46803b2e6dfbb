// A ResponseWriter that records the answer in memory, for tests of handlers.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "http/response.hpp"

namespace http {

class ResponseRecorder : public ResponseWriter {
public:
    int status = 0; // 0 until a header is written
    std::string body;

    Headers& header() override { return pending_; }
    [[nodiscard]] const Headers& sent_header() const { return sent_; }

    void write_header(int code) override {
        if (status == 0) {
            status = code;
            sent_ = pending_;
        }
    }

    [[nodiscard]] Result<void> write(std::string_view bytes) override {
        write_header(200);
        body.append(bytes);
        return {};
    }

    [[nodiscard]] Result<void> send_file(int fd, std::uint64_t offset, std::uint64_t length) override {
        write_header(200);
        std::vector<char> buffer(64 * 1024);
        while (length > 0) {
            std::size_t want = length < buffer.size() ? length : buffer.size();
            ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
            if (n <= 0) {
                return Fail("short read");
            }
            body.append(buffer.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        return {};
    }

    [[nodiscard]] bool header_written() const override { return status != 0; }

    // The status a client would see: a handler that wrote nothing gives 200.
    [[nodiscard]] int code() const { return status == 0 ? 200 : status; }

private:
    Headers pending_;
    Headers sent_;
};

} // namespace http
