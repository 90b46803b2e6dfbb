// A long answer body handed out a part at a time (bytes, then a range of an
// open file) as the client takes the parts before: neither the memory nor
// the open files it holds grow with its length, and no worker waits for a
// slow client, since the event loop asks for the parts it sends.
#pragma once

#include "http/error.hpp"
#include "http/fd.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace http {

class BodyParts {
public:
    struct Part {
        std::string bytes; // sent first; may be empty
        Fd file;           // then `length` bytes of it from `offset`, when valid
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    virtual ~BodyParts() = default;

    // The next part, or nullopt once the body is complete. It may run on the
    // event loop, so it waits for nothing but the local disk; a failure ends
    // the connection (the body's length was promised).
    [[nodiscard]] virtual Result<std::optional<Part>> next() = 0;
};

} // namespace http
