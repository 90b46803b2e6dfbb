// A request body as a stream of bytes, read on demand from the connection.
#pragma once

#include "http/error.hpp"

#include <cstddef>
#include <span>

namespace http {

class BodySource {
public:
    virtual ~BodySource() = default;
    // Reads up to `buffer.size()` bytes of the body; 0 means the body has ended.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

} // namespace http
