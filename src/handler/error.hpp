// The error value of the handler layer: a reason for the log line or the page
// message that needs it, and a kind where the answer depends on it. Failures
// of the layers beneath keep their own types until a handler answers them.
#pragma once

#include <expected>
#include <string>

namespace handler {

struct Error {
    // NoFile: the form has no file in the field (nothing was chosen).
    enum class Kind { NoSpace, NoFile, Other };
    Kind kind = Kind::Other;
    // Names files relative to the upload root, never by their absolute path.
    std::string message;
    int os_error = 0; // the errno behind it, when there is one

    [[nodiscard]] bool no_space() const { return kind == Kind::NoSpace; }

    [[nodiscard]] bool no_file() const { return kind == Kind::NoFile; }
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected(Error{.kind = Error::Kind::Other, .message = std::move(message)});
}

} // namespace handler
