// In-memory stand-ins for a connection, for tests of handlers: a ResponseWriter
// that records the answer, and a request body read from a string.
#pragma once

#include "http/body.hpp"
#include "http/response.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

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

    [[nodiscard]] Result<void>
    send_file(int fd, std::uint64_t offset, std::uint64_t length) override {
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

// A body handed out at most `piece` bytes at a time, as a socket does.
class StringBody : public BodySource {
public:
    explicit StringBody(std::string data, std::size_t piece = 64 * 1024)
        : data_(std::move(data))
        , piece_(piece) {}

    [[nodiscard]] Result<std::size_t> read(std::span<char> buffer) override {
        ++reads_;
        std::size_t n = std::min({buffer.size(), piece_, data_.size() - offset_});
        std::memcpy(buffer.data(), data_.data() + offset_, n);
        offset_ += n;
        return n;
    }

    [[nodiscard]] std::size_t consumed() const { return offset_; }

    [[nodiscard]] int reads() const { return reads_; }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t offset_ = 0;
    int reads_ = 0;
};

} // namespace http
