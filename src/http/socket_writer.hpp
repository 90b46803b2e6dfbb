// The ResponseWriter of a real connection: frames the answer (exact length,
// chunked or close-delimited) and writes it to the socket, files by sendfile(2).
// It never waits for a slow reader: what the socket cannot take at once goes
// to the connection's outbox, which the event loop sends on.
#pragma once

#include "http/answer.hpp"
#include "http/framing.hpp"
#include "http/outbox.hpp"
#include "http/response.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct iovec;

namespace http {

class SocketResponseWriter final : public ResponseWriter {
public:
    // `fd` is a non-blocking socket. `sent_files` and `outbox` live with the
    // connection: one counts the socket's bytes across answers, the other
    // holds what is still to be sent when the handler is done. A wait for the
    // socket (an interim answer, an outbox grown too large) fails after
    // `io_timeout` without progress.
    SocketResponseWriter(int fd,
                         SentFiles& sent_files,
                         Outbox& outbox,
                         std::chrono::milliseconds io_timeout)
        : fd_(fd)
        , sent_files_(sent_files)
        , outbox_(outbox)
        , io_timeout_(io_timeout) {}

    SocketResponseWriter(const SocketResponseWriter&) = delete;
    SocketResponseWriter& operator=(const SocketResponseWriter&) = delete;

    // Starts the answer to the next request.
    void begin(bool head_request, bool http10, bool keep_alive);

    Headers& header() override { return headers_; }

    void write_header(int status) override;
    [[nodiscard]] Result<void> write(std::string_view bytes) override;
    [[nodiscard]] Result<void>
    send_file(int fd, std::uint64_t offset, std::uint64_t length) override;
    [[nodiscard]] Result<void> send_parts(std::unique_ptr<BodyParts> parts,
                                          std::uint64_t length) override;

    [[nodiscard]] Result<void> write_file_bytes(std::string_view bytes,
                                                std::uint64_t offset) override;

    void stand_for_file_bytes(std::uint64_t offset, std::uint64_t length) override {
        sent_files_.stood_for(offset, length);
    }

    [[nodiscard]] bool header_written() const override { return status_ != 0; }

    // Completes the answer once the handler has returned.
    void finish();
    // Sends an interim answer such as "100 Continue" ahead of the real one.
    [[nodiscard]] Result<void> send_interim(std::string_view bytes);

    // Whether any byte of this answer has gone out on the socket.
    [[nodiscard]] bool head_sent() const { return head_sent_; }

    // Forgets an answer that has not started, so another can replace it.
    void discard();

    // The connection can carry another request after this answer.
    [[nodiscard]] bool keep_alive() const { return keep_alive_ && !failed_; }

    void close_after() { keep_alive_ = false; }

    // Part of the answer waits in the outbox for the socket.
    [[nodiscard]] bool handed_off() const { return !outbox_.empty(); }

    // Sends on what the outbox holds for as long as the client keeps taking
    // it, each wait for room at most `patience`, and no other request waits
    // for this thread (`pressure_fd` readable). The rest is left for the loop.
    void send_on(std::chrono::milliseconds patience, int pressure_fd);

    // The status sent (0 before any) and the file bytes that left for the client.
    [[nodiscard]] int status() const { return status_; }

    [[nodiscard]] std::span<const FileSpan> file_bytes() const { return sent_files_.spans(); }

private:
    [[nodiscard]] bool bodyAllowed() const;
    void commit(std::string_view more, bool final);
    void appendSniffedType(std::string_view more);
    [[nodiscard]] Result<void> flush(std::string_view more, bool last_chunk, bool more_follows);
    [[nodiscard]] Result<void> sendAll(iovec* iov, int count, bool more_follows);
    [[nodiscard]] Result<void> sendFileRange(int fd, std::uint64_t offset, std::uint64_t length);
    [[nodiscard]] Result<void> sendFileBytes(std::string_view bytes, std::uint64_t offset);
    [[nodiscard]] Result<void> defer(const iovec* iov, int count);
    [[nodiscard]] Result<void> drainBlocking();
    [[nodiscard]] Result<void> failure(std::string message);

    int fd_;
    Headers headers_;
    int status_ = 0;
    bool head_request_ = false;
    bool http10_ = false;
    bool keep_alive_ = true;

    // The status line and the handler's fields, serialised at write_header;
    // commit adds the framing fields and the blank line.
    std::string head_;
    bool has_content_type_ = false;
    bool has_date_ = false;
    bool committed_ = false;
    bool head_sent_ = false;

    BodyFraming framing_ = BodyFraming::kNone;
    std::optional<std::uint64_t> declared_length_;
    std::uint64_t body_bytes_ = 0;
    std::string buffer_;
    // The first bytes of a body that is never buffered (HEAD, files), for sniffing.
    std::string sniff_;
    bool chunk_crlf_pending_ = false;
    std::optional<Error> failed_;
    SentFiles& sent_files_;
    Outbox& outbox_;
    std::chrono::milliseconds io_timeout_;
};

} // namespace http
