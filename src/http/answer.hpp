// What the server tells an observer once an answer is complete: the request,
// the status, which bytes of a sent file really left for the client, and the
// peer's address. The observer runs on the serving thread, so it must be quick.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace http {

class Request;

struct FileSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct CompletedAnswer {
    const Request& request;
    int status = 0;
    std::span<const FileSpan> file_bytes; // in the order sent; empty for HEAD
    const void* peer_sockaddr = nullptr;  // a sockaddr_in or sockaddr_in6; null when unknown
};

using AnswerObserver = std::function<void(const CompletedAnswer&)>;

// The file bytes of one answer as they go out on one connection's socket.
// After a failed write only what the peer acknowledged counts as sent: the
// socket buffer may have taken megabytes that never reached the client.
class SentFiles {
public:
    static constexpr std::size_t kMaxSpans = 4;

    // A new answer on the same connection.
    void reset() { count_ = 0; }

    // Every byte written to the socket, of heads and bodies alike.
    void socket_wrote(std::uint64_t bytes) { socket_bytes_ += bytes; }

    // `bytes` bytes of a file from `offset` were just written to the socket.
    void file_wrote(std::uint64_t offset, std::uint64_t bytes);

    // Bytes of a file the answer stands for without sending them (a redirect
    // to the file elsewhere): counted as sent, though no byte went out.
    void stood_for(std::uint64_t offset, std::uint64_t length);

    // Cuts the spans to what the peer of `socket` has acknowledged.
    void trim_to_acknowledged(int socket);

    [[nodiscard]] std::span<const FileSpan> spans() const { return {spans_.data(), count_}; }

private:
    std::array<FileSpan, kMaxSpans> spans_{};
    std::array<std::uint64_t, kMaxSpans> socket_start_{}; // socket byte count where each began
    std::size_t count_ = 0;
    std::uint64_t socket_bytes_ = 0; // over the whole connection, as TCP counts them
};

} // namespace http
