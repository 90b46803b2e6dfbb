/*
 * Draws a token from libsodium's random generator and pairs its hex text with the hash of that
 * text; a token coming back from a link goes through the same hash function to be matched.
 */
#include "handler/tokens.hpp"

#include <array>
#include <span>

#include <sodium.h>

namespace handler {

namespace {

constexpr std::size_t kTokenBytes = 32;

[[nodiscard]] std::string hexOf(std::span<const unsigned char> bytes) {
    // sodium_bin2hex also writes a closing NUL, so 32 bytes need 65 characters, and the last is
    // dropped.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

} // namespace

Result<OneTimeToken> MakeOneTimeToken() {
    if (sodium_init() < 0) {
        return Fail("libsodium failed to start");
    }
    std::array<unsigned char, kTokenBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string token = hexOf(bytes);
    // Hashes the hex text, not the raw bytes.
    std::string hash = HashOneTimeToken(token);
    return OneTimeToken{.Token = std::move(token), .Hash = std::move(hash)};
}

std::string HashOneTimeToken(std::string_view token) {
    std::array<unsigned char, crypto_generichash_BYTES> digest{};
    crypto_generichash(digest.data(),
                       digest.size(),
                       reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(),
                       nullptr,
                       0);
    return hexOf(digest);
}

} // namespace handler
