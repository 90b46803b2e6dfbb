// A request body as a stream of bytes, read on demand from the connection.
#pragma once

#include "http/error.hpp"

#include <cstddef>
#include <span>

namespace http {

// Whether a request's body is small enough to be read whole before its
// handler runs, or streams to the handler as it arrives (an upload).
enum class BodyKind { kSmall, kStreamed };

class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to `buffer.size()` bytes of the body; 0 means the body has ended.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

} // namespace http
