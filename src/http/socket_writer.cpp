/*
 * Turns a handler's status, headers and body into one HTTP answer on a non-blocking socket.
 * write_header serialises the head, small bodies gather in buffer_, and commit picks the framing
 * once the buffer overflows, a file or parts arrive, or finish is called; flush then joins head,
 * buffer and new bytes into one gathered send. What the socket refuses goes to the outbox, and
 * while that holds anything later bytes queue behind it, which keeps their order. begin must
 * precede an answer and finish must end it. A socket failure stays in failed_ until the next
 * begin.
 */
#include "http/socket_writer.hpp"

#include "http/file_server.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/text.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <system_error>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace http {

namespace {

// Bodies up to this size are sent with an exact Content-Length; a handler
// writing more streams the rest chunked (or close-delimited for HTTP/1.0).
constexpr std::size_t kBufferLimit = 32 * 1024;
// Capacity kept across requests; more is returned so idle connections stay small.
constexpr std::size_t kKeptCapacity = 16 * 1024;
// Copied bytes an outbox may hold before a writer waits for the socket
// itself: one write of any size is taken whole (the handler holds it in
// memory already), a long run of writes is paced by the client.
constexpr std::size_t kOutboxPacing = 4 * 1024 * 1024;
// Bytes relayed from elsewhere are copies, unlike a file's range: a client
// that reads slowly holds this much of them at most, so that many slow
// listeners of proxied media cost little memory.
constexpr std::size_t kRelayPacing = 256 * 1024;
constexpr std::size_t kSniffLength = 512;

bool isValidFieldName(std::string_view name) {
    return IsToken(name);
}

// A CR or LF in a value set by a handler must not end the field early and
// start a field (or a body) of the sender's choosing.
void appendFieldValue(std::string& out, std::string_view value) {
    // Each CR or LF becomes one space, so "a\r\nb" is written as "a", two spaces and "b".
    for (;;) {
        const auto line_end =
            std::ranges::find_if(value, [](char c) { return c == '\r' || c == '\n'; });
        out.append(value.begin(), line_end);
        if (line_end == value.end()) {
            return;
        }
        out += ' ';
        value = std::string_view(line_end + 1, value.end());
    }
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    appendFieldValue(out, value);
    out += "\r\n";
}

// The whole text must be digits that fit 64 bits: "12" gives 12, while "", "-1", " 12" and "12x"
// give nothing.
std::optional<std::uint64_t> parseLength(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// The value is a comma-separated list: "keep-alive, Close" matches on its second item, while
// "closed" does not match.
bool hasCloseToken(std::string_view value) {
    while (!value.empty()) {
        std::size_t comma = value.find(',');
        if (EqualsIgnoreCase(TrimSpace(value.substr(0, comma)), "close")) {
            return true;
        }
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    }
    return false;
}

// Each worker thread formats the date at most once a second.
std::string_view currentDate() {
    // The returned view points into cached_text, so it must be used before the same thread calls
    // again.
    thread_local std::time_t cached_second = -1;
    thread_local std::string cached_text;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        cached_text = FormatHTTPTime(static_cast<std::int64_t>(now));
        cached_second = now;
    }
    return cached_text;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

iovec bytesVec(std::string_view bytes) {
    return iovec{const_cast<char*>(bytes.data()), bytes.size()};
}

} // namespace

void SocketResponseWriter::begin(bool head_request, bool http10, bool keep_alive) {
    // Cleared before discard, which would otherwise return at once and leave the previous answer's
    // head, length and counters in place.
    head_sent_ = false;
    failed_.reset();
    discard();
    sent_files_.reset();
    head_request_ = head_request;
    http10_ = http10;
    keep_alive_ = keep_alive;
}

// Works only until flush has taken the head: a body still in buffer_ can be dropped, bytes handed
// on cannot. keep_alive_ is left alone, so a close asked for earlier still holds for the
// replacement.
void SocketResponseWriter::discard() {
    if (head_sent_) {
        return;
    }
    headers_ = Headers{};
    status_ = 0;
    head_.clear();
    has_content_type_ = false;
    has_date_ = false;
    committed_ = false;
    framing_ = BodyFraming::kNone;
    declared_length_.reset();
    body_bytes_ = 0;
    buffer_.clear();
    sniff_.clear();
    chunk_crlf_pending_ = false;
}

bool SocketResponseWriter::bodyAllowed() const {
    return StatusAllowsBody(status_);
}

// The first final status wins; the body methods and finish call this with 200, so a handler may
// skip it. Fields are serialised here, and later changes to headers_ do not reach the client. A
// 1xx status is ignored because it would not end the answer; other values outside 100 to 999
// become 500.
void SocketResponseWriter::write_header(int status) {
    if (status_ != 0 || (status >= 100 && status < 200)) {
        return;
    }
    if (status < 100 || status > 999) {
        status = 500;
    }
    status_ = status;
    head_ = "HTTP/1.1 ";
    AppendNumber(head_, static_cast<std::uint64_t>(status));
    head_ += ' ';
    if (std::string_view text = StatusText(status); !text.empty()) {
        head_ += text;
    } else {
        head_ += "status code ";
        AppendNumber(head_, static_cast<std::uint64_t>(status));
    }
    head_ += "\r\n";
    for (const auto& [name, value] : headers_.fields()) {
        if (!isValidFieldName(name)) {
            continue;
        }
        // The framing fields are the writer's own; a handler's Content-Length
        // only tells it how long the body will be.
        if (EqualsIgnoreCase(name, "Content-Length")) {
            // The first value that parses wins; a malformed one counts as no declaration.
            if (!declared_length_) {
                declared_length_ = parseLength(value);
            }
            continue;
        }
        if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
            continue;
        }
        if (EqualsIgnoreCase(name, "Connection")) {
            if (hasCloseToken(value)) {
                keep_alive_ = false;
            }
            continue;
        }
        has_content_type_ = has_content_type_ || EqualsIgnoreCase(name, "Content-Type");
        has_date_ = has_date_ || EqualsIgnoreCase(name, "Date");
        appendField(head_, name, value);
    }
}

// Fixes framing_, which flush reads, and closes head_ with the blank line, so no field can follow.
// With `final` set, body_bytes_ is the whole length. `more` is only looked at for sniffing; the
// caller still has to send it.
void SocketResponseWriter::commit(std::string_view more, bool final) {
    committed_ = true;
    const Framing framing = DecideFraming({
        .status = status_,
        .head_request = head_request_,
        .http10 = http10_,
        .keep_alive = keep_alive_,
        .declared_length = declared_length_,
        .body_bytes = body_bytes_,
        .complete = final,
        .has_content_type = has_content_type_,
    });
    framing_ = framing.body;
    keep_alive_ = framing.keep_alive;
    if (framing.content_length) {
        head_ += "Content-Length: ";
        AppendNumber(head_, *framing.content_length);
        head_ += "\r\n";
        // finish compares body_bytes_ with declared_length_. Taking over the length chosen here
        // lets a 120-byte body without a handler's Content-Length count as complete instead of
        // being compared with 0.
        if (framing_ == BodyFraming::kLength) {
            declared_length_ = framing.content_length;
        }
    }
    if (framing.chunked_field) {
        head_ += "Transfer-Encoding: chunked\r\n";
    }
    if (framing.sniff_content_type) {
        appendSniffedType(more);
    }
    if (!has_date_) {
        appendField(head_, "Date", currentDate());
    }
    if (framing.connection == ConnectionField::kClose) {
        head_ += "Connection: close\r\n";
    } else if (framing.connection == ConnectionField::kKeepAlive) {
        head_ += "Connection: keep-alive\r\n";
    }
    head_ += "\r\n";
}

void SocketResponseWriter::appendSniffedType(std::string_view more) {
    if (has_content_type_) {
        return;
    }
    std::string prefix;
    // Buffered bytes come first because they start the body: 100 in buffer_ and 2000 in `more`
    // give a prefix of 100 + 412. An empty prefix adds no field.
    if (!buffer_.empty() || !more.empty()) {
        prefix = buffer_.substr(0, kSniffLength);
        prefix += more.substr(0, kSniffLength - prefix.size());
    } else {
        prefix = sniff_;
    }
    if (!prefix.empty()) {
        appendField(head_, "Content-Type", DetectContentType(prefix));
    }
}

// Bytes gather in buffer_, after commit as well, so small writes share a chunk. With 30000
// buffered and 5000 arriving, 35000 exceeds the limit of 32768, and under chunked framing both
// leave as one chunk of size 88b8.
Result<void> SocketResponseWriter::write(std::string_view bytes) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    write_header(200);
    if (!bodyAllowed() || bytes.empty()) {
        return {};
    }
    // Checked before anything is counted or buffered, so a refused write leaves body_bytes_ and
    // buffer_ as they were and does not set failed_.
    if (declared_length_ && body_bytes_ + bytes.size() > *declared_length_) {
        return Fail("http: wrote more than the declared Content-Length");
    }
    body_bytes_ += bytes.size();
    // HEAD still counts the bytes for the framing decision but keeps only the first kSniffLength
    // of them. The inner min stops the subtraction from wrapping.
    if (head_request_) {
        sniff_ += bytes.substr(0, kSniffLength - std::min(kSniffLength, sniff_.size()));
        return {};
    }
    if (buffer_.size() + bytes.size() <= kBufferLimit) {
        buffer_ += bytes;
        return {};
    }
    if (!committed_) {
        commit(bytes, false);
    }
    return flush(bytes, false, false);
}

// The head and buffered bytes go first, then the file range, which never passes through buffer_.
// In a chunked body the range is a chunk of its own: 1000000 bytes are announced as f4240.
Result<void> SocketResponseWriter::send_file(int fd, std::uint64_t offset, std::uint64_t length) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    write_header(200);
    if (!bodyAllowed() || length == 0) {
        return {};
    }
    if (declared_length_ && body_bytes_ + length > *declared_length_) {
        return Fail("http: wrote more than the declared Content-Length");
    }
    // The file's start decides the type only if it is also the start of the body. pread leaves the
    // descriptor's own position alone, and a failed read just means no sniffed type.
    if (!committed_ && !has_content_type_ && body_bytes_ == 0) {
        char head[kSniffLength];
        ssize_t n = ::pread(
            fd, head, std::min<std::uint64_t>(length, sizeof head), static_cast<off_t>(offset));
        if (n > 0) {
            sniff_.assign(head, static_cast<std::size_t>(n));
        }
    }
    body_bytes_ += length;
    if (head_request_) {
        return {};
    }
    if (!committed_) {
        commit({}, false);
    }
    bool chunked = framing_ == BodyFraming::kChunked;
    if (auto sent = flush({}, false, true); !sent) {
        return sent;
    }
    if (chunked) {
        std::string size_line;
        AppendNumber(size_line, length, 16);
        size_line += "\r\n";
        iovec iov = bytesVec(size_line);
        if (auto sent = sendAll(&iov, 1, true); !sent) {
            return sent;
        }
    }
    if (auto sent = sendFileRange(fd, offset, length); !sent) {
        return sent;
    }
    // The CRLF closing this chunk waits for the next flush, where it shares a send with what
    // follows. finish flushes too, so the last one also goes out.
    chunk_crlf_pending_ = chunked;
    return {};
}

// Hands the parts to the outbox instead of writing them here. Their total must land exactly on the
// declared length: with 1000 declared and 200 already written, only 800 is accepted, which makes
// the parts the end of the body.
Result<void> SocketResponseWriter::send_parts(std::unique_ptr<BodyParts> parts,
                                              std::uint64_t length) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    // Declares the length on the handler's behalf. It has to happen before write_header, which
    // reads the field into declared_length_.
    if (status_ == 0) {
        headers_.set("Content-Length", std::to_string(length));
    }
    write_header(200);
    if (!bodyAllowed() || length == 0) {
        return {};
    }
    // The loop sends the parts without framing them: only an exact length
    // tells the client where they end.
    if (!declared_length_ || body_bytes_ + length != *declared_length_) {
        return Fail("http: parts need the body's exact length declared");
    }
    body_bytes_ += length;
    if (head_request_) {
        return {};
    }
    if (!committed_) {
        commit({}, false);
    }
    if (auto sent = flush({}, false, true); !sent) {
        return sent;
    }
    outbox_.add_parts(std::move(parts), length);
    return {};
}

Result<void> SocketResponseWriter::write_file_bytes(std::string_view bytes, std::uint64_t offset) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    write_header(200);
    // Framing is settled before these bytes are counted, because it decides their route. write
    // does its own counting, so adding to body_bytes_ before the choice would count them twice.
    if (!committed_ && bodyAllowed() && !head_request_ && !bytes.empty()) {
        commit(bytes, false);
    }
    // Counted spans need the body's bytes unframed on the socket; anything
    // else is written as plain bytes.
    if (!committed_ || head_request_ ||
        (framing_ != BodyFraming::kLength && framing_ != BodyFraming::kUntilClose)) {
        return write(bytes);
    }
    if (declared_length_ && body_bytes_ + bytes.size() > *declared_length_) {
        return Fail("http: wrote more than the declared Content-Length");
    }
    body_bytes_ += bytes.size();
    // Head and buffered bytes leave first and apart from these, as they have no place in the file.
    if (auto sent = flush({}, false, true); !sent) {
        return sent;
    }
    return sendFileBytes(bytes, offset);
}

void SocketResponseWriter::finish() {
    if (failed_) {
        return;
    }
    write_header(200);
    if (!committed_) {
        commit({}, true);
    }
    // A failure is kept in failed_, which ends the connection.
    (void)flush({}, framing_ == BodyFraming::kChunked, false);
    // With 1000 bytes declared and 600 written, the next answer on this connection would be read
    // as the missing 400.
    if (framing_ == BodyFraming::kUntilClose ||
        (framing_ == BodyFraming::kLength && body_bytes_ != declared_length_.value_or(0))) {
        // The client would wait for bytes that never come; closing tells it.
        keep_alive_ = false;
    }
    // The connection may now sit idle for long; it keeps only small buffers.
    if (buffer_.capacity() > kKeptCapacity) {
        std::string().swap(buffer_);
    }
    if (head_.capacity() > kKeptCapacity) {
        std::string().swap(head_);
    }
}

// Goes around head_, status_ and head_sent_, so the real answer can still be written or discarded.
Result<void> SocketResponseWriter::send_interim(std::string_view bytes) {
    if (failed_) {
        return std::unexpected(*failed_);
    }
    iovec iov = bytesVec(bytes);
    if (auto sent = sendAll(&iov, 1, false); !sent) {
        return sent;
    }
    // The client waits for it before it sends the body a worker waits for.
    return drainBlocking();
}

// At most seven entries are used: head, pending CRLF, chunk size, buffer, `more`, closing CRLF and
// last chunk. Further pieces must still fit the array of eight. size_line stands outside the
// branch because iov points into it until sendAll returns.
Result<void>
SocketResponseWriter::flush(std::string_view more, bool last_chunk, bool more_follows) {
    iovec iov[8];
    int count = 0;
    if (!head_sent_) {
        iov[count++] = bytesVec(head_);
    }
    std::string size_line;
    if (framing_ == BodyFraming::kChunked) {
        if (chunk_crlf_pending_) {
            iov[count++] = bytesVec("\r\n");
            chunk_crlf_pending_ = false;
        }
        // A chunk of size zero would read as the last one and end the body early.
        if (std::size_t length = buffer_.size() + more.size(); length > 0) {
            AppendNumber(size_line, length, 16);
            size_line += "\r\n";
            iov[count++] = bytesVec(size_line);
            iov[count++] = bytesVec(buffer_);
            iov[count++] = bytesVec(more);
            iov[count++] = bytesVec("\r\n");
        }
        if (last_chunk) {
            iov[count++] = bytesVec("0\r\n\r\n");
        }
    } else if (framing_ != BodyFraming::kNone) {
        iov[count++] = bytesVec(buffer_);
        iov[count++] = bytesVec(more);
    }
    // Set even if the bytes are queued or the send fails, since some may be out and discard must
    // then refuse to start over.
    head_sent_ = true;
    auto sent = sendAll(iov, count, more_follows);
    buffer_.clear();
    return sent;
}

// Sends what the socket takes without waiting and queues the rest. The iov array is altered on the
// way, so callers must not reuse it. MSG_MORE lets the kernel hold a part-filled packet for the
// bytes that follow; MSG_NOSIGNAL turns a broken pipe into an error instead of a signal.
Result<void> SocketResponseWriter::sendAll(iovec* iov, int count, bool more_follows) {
    if (!outbox_.empty()) {
        return defer(iov, count);
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<std::size_t>(count);
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more_follows ? MSG_MORE : 0);
    for (;;) {
        // Empty entries are stepped over so that the loop ends when no bytes are left.
        while (message.msg_iovlen > 0 && message.msg_iov->iov_len == 0) {
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen == 0) {
            return {};
        }
        ssize_t sent = ::sendmsg(fd_, &message, flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                return defer(message.msg_iov, static_cast<int>(message.msg_iovlen));
            }
            return failure("write: " + LowerAscii(ErrnoText(errno)));
        }
        sent_files_.socket_wrote(static_cast<std::uint64_t>(sent));
        auto left = static_cast<std::size_t>(sent);
        // A short send moves the array on: with entries of 200 and 1000 bytes and 500 sent, the
        // first is used up and the second resumes at 300 with 700 left.
        while (left > 0) {
            std::size_t step = std::min(left, message.msg_iov->iov_len);
            message.msg_iov->iov_base = static_cast<char*>(message.msg_iov->iov_base) + step;
            message.msg_iov->iov_len -= step;
            left -= step;
            if (message.msg_iov->iov_len == 0) {
                ++message.msg_iov;
                --message.msg_iovlen;
            }
        }
    }
}

Result<void> SocketResponseWriter::defer(const iovec* iov, int count) {
    // Tested before adding, so the outbox may pass the limit by one call's bytes. The following
    // call waits, and then until pump reports it done, not merely until it is under the limit.
    if (outbox_.buffered_bytes() >= kOutboxPacing) {
        if (auto drained = drainBlocking(); !drained) {
            return drained;
        }
    }
    for (int i = 0; i < count; ++i) {
        outbox_.add_bytes({static_cast<const char*>(iov[i].iov_base), iov[i].iov_len});
    }
    return {};
}

void SocketResponseWriter::send_on(std::chrono::milliseconds patience, int pressure_fd) {
    for (;;) {
        bool moved = false;
        std::string why;
        switch (outbox_.pump(fd_, sent_files_, moved, why)) {
        case Outbox::Pump::kDone:
            return;
        case Outbox::Pump::kFailed:
            (void)failure(std::move(why));
            return;
        case Outbox::Pump::kBlocked:
            break;
        }
        // The kernel reports room only once the client has taken a good part
        // of what it holds, so only a client that reads fast keeps the thread.
        std::array<pollfd, 2> watched{pollfd{fd_, POLLOUT, 0}, pollfd{pressure_fd, POLLIN, 0}};
        int ready = ::poll(watched.data(), watched.size(), static_cast<int>(patience.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A timeout, a poll error or a readable pressure_fd ends the attempt even if the socket
        // has room. An error or hang-up on fd_ also sets its revents, so the loop goes round and
        // leaves it to pump.
        if (ready <= 0 || watched[1].revents != 0 || watched[0].revents == 0) {
            return;
        }
    }
}

// The timeout starts anew at each poll, so it limits a standstill and not the total: with 30
// seconds, a client that makes room every 20 is not cut off.
Result<void> SocketResponseWriter::drainBlocking() {
    for (;;) {
        bool moved = false;
        std::string why;
        switch (outbox_.pump(fd_, sent_files_, moved, why)) {
        case Outbox::Pump::kDone:
            return {};
        case Outbox::Pump::kFailed:
            return failure(std::move(why));
        case Outbox::Pump::kBlocked:
            break;
        }
        pollfd p{fd_, POLLOUT, 0};
        int ready = ::poll(&p, 1, static_cast<int>(io_timeout_.count()));
        if (ready == 0) {
            return failure("write: " + LowerAscii(ErrnoText(ETIMEDOUT)));
        }
        if (ready < 0 && errno != EINTR) {
            return failure("write: " + LowerAscii(ErrnoText(errno)));
        }
    }
}

Result<void>
SocketResponseWriter::sendFileRange(int fd, std::uint64_t offset, std::uint64_t length) {
    auto position = static_cast<off_t>(offset);
    while (length > 0 && outbox_.empty()) {
        std::size_t step = std::min<std::uint64_t>(length, 1U << 30);
        // sendfile moves `position` on, so the start is kept for file_wrote. If 1000000 bytes from
        // offset 0 block after 200000, position is 200000 and length 800000, and just that rest is
        // queued.
        const auto from = static_cast<std::uint64_t>(position);
        ssize_t sent = ::sendfile(fd_, fd, &position, step);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                break;
            }
            return failure("sendfile: " + LowerAscii(ErrnoText(errno)));
        }
        if (sent == 0) {
            // The file is shorter than announced; the framing cannot be kept.
            return failure("sendfile: file ended early");
        }
        sent_files_.file_wrote(from, static_cast<std::uint64_t>(sent));
        length -= static_cast<std::uint64_t>(sent);
    }
    if (length == 0) {
        return {};
    }
    // The rest leaves from the event loop, as the client takes it.
    if (auto kept = outbox_.add_file(fd, static_cast<std::uint64_t>(position), length); !kept) {
        return failure(kept.error().message);
    }
    return {};
}

// Sends bytes from memory but records them by their place in the file. `offset` moves with them:
// 4096 bytes at 10000 with 1000 sent continue at 11000, in the outbox as well.
Result<void> SocketResponseWriter::sendFileBytes(std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty() && outbox_.empty()) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (wouldBlock(errno)) {
                break;
            }
            return failure("write: " + LowerAscii(ErrnoText(errno)));
        }
        sent_files_.file_wrote(offset, static_cast<std::uint64_t>(sent));
        offset += static_cast<std::uint64_t>(sent);
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    if (bytes.empty()) {
        return {};
    }
    // The outbox takes the rest, and a writer that outruns its client waits
    // for it once the outbox holds kRelayPacing.
    if (outbox_.buffered_bytes() >= kRelayPacing) {
        if (auto drained = drainBlocking(); !drained) {
            return drained;
        }
    }
    outbox_.add_file_bytes(bytes, offset);
    return {};
}

// Socket errors end up here. failed_ makes later calls return the same error, and emptying the
// outbox turns handed_off() false. The message is copied into failed_ before it is moved into the
// result.
Result<void> SocketResponseWriter::failure(std::string message) {
    failed_ = Error{message};
    keep_alive_ = false;
    outbox_.clear();
    sent_files_.trim_to_acknowledged(fd_);
    return Fail(std::move(message));
}

} // namespace http
