/*
 * Queues answer bytes as pieces and drains them from the front, so they leave in the order they
 * were added. A piece is bytes in memory, a range of an open file, or a source of parts. pump
 * hands the front piece to pumpBytes, pumpFile or pullPart; the last sends nothing itself but puts
 * the source's next part before it for the other two to send. Progress lives in the pieces, so
 * after kBlocked the next pump resumes at the exact byte.
 */
#include "http/outbox.hpp"

#include "http/text.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace http {

namespace {

// Byte pieces sent with one sendmsg at most.
constexpr std::size_t kGather = 8;
// A run of small writes is merged into one piece up to this size.
constexpr std::size_t kMergeLimit = 64 * 1024;

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

void Outbox::add_bytes(std::string_view bytes) {
    // An empty piece queued alone would keep pumpBytes looping, as it drops a piece only while
    // accounting for sent bytes.
    if (bytes.empty()) {
        return;
    }
    // File bytes stay apart because pumpBytes counts a piece as wholly one kind. The back piece
    // may be partly sent already: appending still works, since `sent` is an offset from its start.
    if (!pieces_.empty() && pieces_.back().holds_bytes() && !pieces_.back().file_bytes &&
        pieces_.back().bytes.size() + bytes.size() <= kMergeLimit) {
        pieces_.back().bytes += bytes;
    } else {
        pieces_.emplace_back().bytes = bytes;
    }
    buffered_ += bytes.size();
}

void Outbox::add_file_bytes(std::string_view bytes, std::uint64_t offset) {
    if (bytes.empty()) {
        return;
    }
    // One offset describes the whole piece, so new bytes must carry on where it ends: 50 bytes
    // from offset 100 can take bytes at 150, but not at 160.
    if (!pieces_.empty() && pieces_.back().file_bytes &&
        pieces_.back().offset + pieces_.back().bytes.size() == offset &&
        pieces_.back().bytes.size() + bytes.size() <= kMergeLimit) {
        pieces_.back().bytes += bytes;
    } else {
        Piece& piece = pieces_.emplace_back();
        piece.bytes = bytes;
        piece.offset = offset;
        piece.file_bytes = true;
    }
    buffered_ += bytes.size();
}

Result<void> Outbox::add_file(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) {
        return {};
    }
    // The duplicate shares its file position with `fd`, so pumpFile passes sendfile an explicit
    // offset and leaves that position alone.
    Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own.valid()) {
        return Fail("dup: " + LowerAscii(ErrnoText(errno)));
    }
    Piece& piece = pieces_.emplace_back();
    piece.file = std::move(own);
    piece.offset = offset;
    piece.length = length;
    return {};
}

void Outbox::add_parts(std::unique_ptr<BodyParts> parts, std::uint64_t length) {
    Piece& piece = pieces_.emplace_back();
    piece.parts = std::move(parts);
    piece.length = length;
}

void Outbox::clear() {
    pieces_.clear();
    buffered_ = 0;
}

// kDone from a step only means the front needs another look; kDone from here means the outbox is
// empty. `moved` is set but never reset, so the caller clears it beforehand.
Outbox::Pump Outbox::pump(int socket, SentFiles& sent, bool& moved, std::string& failure) {
    while (!pieces_.empty()) {
        const Piece& front = pieces_.front();
        Pump step = front.parts          ? pullPart(failure)
                    : front.file.valid() ? pumpFile(socket, sent, moved, failure)
                                         : pumpBytes(socket, sent, moved, failure);
        if (step != Pump::kDone) {
            return step;
        }
    }
    return Pump::kDone;
}

Outbox::Pump Outbox::pumpBytes(int socket, SentFiles& sent, bool& moved, std::string& failure) {
    for (;;) {
        iovec iov[kGather];
        std::size_t count = 0;
        for (auto it = pieces_.begin(); it != pieces_.end() && count < kGather && it->holds_bytes();
             ++it) {
            iov[count++] = iovec{it->bytes.data() + it->sent, it->bytes.size() - it->sent};
        }
        if (count == 0) {
            return Pump::kDone;
        }
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = count;
        // True for a piece of any kind still queued; MSG_MORE then lets the kernel hold back a
        // partial packet for it.
        const bool file_follows = count < pieces_.size();
        ssize_t n = ::sendmsg(
            socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT | (file_follows ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                return Pump::kBlocked;
            }
            failure = "write: " + LowerAscii(ErrnoText(errno));
            return Pump::kFailed;
        }
        moved = moved || n > 0;
        auto left = static_cast<std::size_t>(n);
        // One send may cover several pieces and end inside another. With pieces of 100 and 50
        // bytes and n = 120, the first is popped and the second keeps sent = 20. `buffered_` falls
        // only at the pop, because the string holds its sent bytes until then.
        while (left > 0) {
            Piece& front = pieces_.front();
            std::size_t step = std::min(left, front.bytes.size() - front.sent);
            if (front.file_bytes) {
                sent.file_wrote(front.offset + front.sent, step);
            } else {
                sent.socket_wrote(step);
            }
            front.sent += step;
            left -= step;
            if (front.sent == front.bytes.size()) {
                buffered_ -= front.bytes.size();
                pieces_.pop_front();
            }
        }
    }
}

Outbox::Pump Outbox::pullPart(std::string& failure) {
    Piece& source = pieces_.front();
    Result<std::optional<BodyParts::Part>> part = source.parts->next();
    if (!part) {
        failure = part.error().message;
        return Pump::kFailed;
    }
    if (!*part) {
        if (source.length != 0) {
            failure = "parts: the body ended early";
            return Pump::kFailed;
        }
        pieces_.pop_front();
        return Pump::kDone;
    }
    BodyParts::Part& next = **part;
    const std::uint64_t file_length = next.file.valid() ? next.length : 0;
    // Subtracting keeps the sum from wrapping. With 100 bytes left, 40 bytes plus a 70-byte file
    // fail, as 70 exceeds 60.
    if (next.bytes.size() > source.length || file_length > source.length - next.bytes.size()) {
        failure = "parts: the body ran past its length";
        return Pump::kFailed;
    }
    // Charged when the part is taken, not when it is sent. A part without bytes or file queues
    // nothing, and pump asks for the next.
    source.length -= next.bytes.size() + file_length;
    // Both go in front of the parts, the bytes before the file: pushed to
    // the front, the file first.
    if (file_length > 0) {
        Piece file;
        file.file = std::move(next.file);
        file.offset = next.offset;
        file.length = file_length;
        pieces_.push_front(std::move(file));
    }
    if (!next.bytes.empty()) {
        buffered_ += next.bytes.size();
        Piece bytes;
        bytes.bytes = std::move(next.bytes);
        pieces_.push_front(std::move(bytes));
    }
    return Pump::kDone;
}

Outbox::Pump Outbox::pumpFile(int socket, SentFiles& sent, bool& moved, std::string& failure) {
    Piece& piece = pieces_.front();
    while (piece.length > 0) {
        // sendfile advances this copy; the piece moves on only by the count returned, so a blocked
        // call leaves it in place.
        auto position = static_cast<off_t>(piece.offset);
        std::size_t step = std::min<std::uint64_t>(piece.length, 1U << 30);
        ssize_t n = ::sendfile(socket, piece.file.get(), &position, step);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                return Pump::kBlocked;
            }
            failure = "sendfile: " + LowerAscii(ErrnoText(errno));
            return Pump::kFailed;
        }
        if (n == 0) {
            // The file is shorter than announced; the framing cannot be kept.
            failure = "sendfile: file ended early";
            return Pump::kFailed;
        }
        moved = true;
        sent.file_wrote(piece.offset, static_cast<std::uint64_t>(n));
        piece.offset += static_cast<std::uint64_t>(n);
        piece.length -= static_cast<std::uint64_t>(n);
    }
    pieces_.pop_front();
    return Pump::kDone;
}

} // namespace http
