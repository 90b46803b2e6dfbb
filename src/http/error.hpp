// The error value of the HTTP platform: a message for people, nothing thrown,
// and a kind where the answer depends on what went wrong.
#pragma once

#include <expected>
#include <string>

namespace http {

enum class ErrorKind {
    Other,
    // The request itself is broken: a form that is not one, a syntax error.
    Malformed,
    // More than the route accepts: answered 413.
    TooLarge,
    // The disk, or the server's share of it, has no room left: answered 507.
    NoSpace,
    // A form without a file in the field asked for: nothing was chosen.
    NoFile,
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

[[nodiscard]] inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
    return std::unexpected(Error{std::move(message), kind});
}

} // namespace http
