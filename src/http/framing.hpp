// How an answer is framed on the wire (exact length, chunked, until close or
// no body; which Connection field): a pure decision from what the request
// allows and what the handler did, kept apart from the socket I/O.
#pragma once

#include <cstdint>
#include <optional>

namespace http {

struct FramingInput {
    int status = 200;
    bool head_request = false;
    bool http10 = false;
    // The request and the handler both allow another request on the connection.
    bool keep_alive = true;
    // The handler's Content-Length, when it gave a valid one.
    std::optional<std::uint64_t> declared_length;
    // Body bytes the handler has written so far (for HEAD: would have written).
    std::uint64_t body_bytes = 0;
    // The handler has returned, so body_bytes is the whole body.
    bool complete = false;
    bool has_content_type = false;
};

enum class BodyFraming { kNone, kLength, kChunked, kUntilClose };
enum class ConnectionField { kAbsent, kClose, kKeepAlive };

struct Framing {
    BodyFraming body = BodyFraming::kNone;
    // The Content-Length field to send, if any.
    std::optional<std::uint64_t> content_length;
    bool chunked_field = false;
    ConnectionField connection = ConnectionField::kAbsent;
    // The connection can carry another request after this answer.
    bool keep_alive = true;
    // A Content-Type should be sniffed from the first body bytes.
    bool sniff_content_type = false;

    friend bool operator==(const Framing&, const Framing&) = default;
};

// Whether a status lets an answer carry a body at all.
[[nodiscard]] bool StatusAllowsBody(int status);

[[nodiscard]] Framing DecideFraming(const FramingInput& in);

} // namespace http
