// One-time tokens of the operator's links (invitations, password resets):
// drawn at random, handed out once, and kept only as a hash.
#pragma once

#include "handler/error.hpp"

#include <string>
#include <string_view>

namespace handler {

struct OneTimeToken {
    std::string Token; // 64 lower-case hex digits, for the link
    std::string Hash;  // what the database keeps
};

// A fresh token of 32 random bytes and its hash.
[[nodiscard]] Result<OneTimeToken> MakeOneTimeToken();
// The hash a link's token is looked up by: BLAKE2b of 32 bytes, in hex. A
// token is random, so a fast unsalted hash is enough to make a copy of the
// database useless for signing up or taking over an account.
[[nodiscard]] std::string HashOneTimeToken(std::string_view token);

} // namespace handler
