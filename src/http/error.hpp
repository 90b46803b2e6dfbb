// The error value of the HTTP platform: a message for people, nothing thrown.
#pragma once

#include <expected>
#include <string>

namespace http {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

[[nodiscard]] inline std::unexpected<Error> Fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

} // namespace http
