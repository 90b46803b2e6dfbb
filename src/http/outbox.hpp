// Answer bytes a socket could not take at once, in the order they were
// written: copies of written bytes and ranges of open files. Whoever owns the
// socket sends them later without blocking, so a client that stops reading
// holds a small record and a descriptor, never a thread.
#pragma once

#include "http/answer.hpp"
#include "http/body_parts.hpp"
#include "http/error.hpp"
#include "http/fd.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class Outbox {
public:
    enum class Pump { kDone, kBlocked, kFailed };

    [[nodiscard]] bool empty() const { return pieces_.empty(); }

    // The memory the copied bytes take.
    [[nodiscard]] std::size_t buffered_bytes() const { return buffered_; }

    void add_bytes(std::string_view bytes);
    // Bytes of a file from `offset` held in memory: counted as file bytes
    // when they go out.
    void add_file_bytes(std::string_view bytes, std::uint64_t offset);
    // Keeps its own descriptor of `fd`, so the caller may close its one.
    [[nodiscard]] Result<void> add_file(int fd, std::uint64_t offset, std::uint64_t length);
    // The last `length` bytes come from `parts`, asked for one part at a time
    // whenever everything before has been sent.
    void add_parts(std::unique_ptr<BodyParts> parts, std::uint64_t length);

    // Writes what the non-blocking `socket` takes now, counting it in `sent`.
    // `moved` tells whether any byte went out; `failure` names a failed write.
    [[nodiscard]] Pump pump(int socket, SentFiles& sent, bool& moved, std::string& failure);

    void clear();

private:
    struct Piece {
        std::string bytes;
        std::size_t sent = 0;
        bool file_bytes = false; // `bytes` are a file's from `offset`
        Fd file;
        std::uint64_t offset = 0;
        std::uint64_t length = 0; // of `parts`: what they have yet to give
        std::unique_ptr<BodyParts> parts;

        [[nodiscard]] bool holds_bytes() const { return !file.valid() && !parts; }
    };

    // Puts the parts' next part before them, or takes them away once done.
    [[nodiscard]] Pump pullPart(std::string& failure);
    [[nodiscard]] Pump pumpBytes(int socket, SentFiles& sent, bool& moved, std::string& failure);
    [[nodiscard]] Pump pumpFile(int socket, SentFiles& sent, bool& moved, std::string& failure);

    std::deque<Piece> pieces_;
    std::size_t buffered_ = 0;
};

} // namespace http
