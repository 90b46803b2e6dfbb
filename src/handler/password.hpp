// Password hashing: bcrypt ("$2a$", cost 10) through libxcrypt, the
// constant-time check against a stored hash, and the secure random source
// that salts and session tokens are drawn from.
#pragma once

#include "handler/error.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace handler {

// Fills `out` from the kernel's CSPRNG (getrandom(2)), retrying interrupted
// and short reads. Fails only when the kernel refuses, never with fewer bytes.
[[nodiscard]] Result<void> FillRandom(std::span<unsigned char> out);

// bcrypt reads at most this many bytes; a longer password can't be hashed.
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr unsigned long kBcryptCost = 10;

// A 60-character "$2a$10$…" hash with a fresh 16-byte salt. Fails for a
// password over 72 bytes or containing a NUL byte (libxcrypt would silently
// ignore everything from the NUL on), or when the random source or crypt fails.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// True only when `hash` is a bcrypt hash in modular crypt form ($2a$, $2b$ or
// $2y$, cost 04-31) of exactly `password`. Never throws, never fails loudly.
[[nodiscard]] bool VerifyPassword(std::string_view password, std::string_view hash);

} // namespace handler
