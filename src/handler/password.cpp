#include "handler/password.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <system_error>

#include <crypt.h>
#include <string.h>
#include <sys/random.h>

namespace handler {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kBcryptLength = 60;
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// crypt_data is about 32 KiB: on the heap so that request threads with small
// stacks are safe. Value-initialised, as crypt_rn requires on first use.
struct CryptScratch {
    std::unique_ptr<crypt_data> data;

    CryptScratch()
        : data(new(std::nothrow) crypt_data()) {}

    CryptScratch(const CryptScratch&) = delete;
    CryptScratch& operator=(const CryptScratch&) = delete;

    ~CryptScratch() {
        // The scratch area holds key schedules derived from the password.
        if (data) {
            explicit_bzero(data.get(), sizeof(crypt_data));
        }
    }
};

// The password as a C string; wiped when done.
struct SecretString {
    std::string text;

    explicit SecretString(std::string_view s)
        : text(s) {}

    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    ~SecretString() { explicit_bzero(text.data(), text.size()); }
};

[[nodiscard]] bool usablePassword(std::string_view password) {
    return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

[[nodiscard]] bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// "$2a$10$" + 53 characters of bcrypt's base 64: anything else is not a hash
// this system could have written, and libxcrypt would read other methods
// (DES, MD5, ...) from it that no sign-up ever produced.
[[nodiscard]] bool isBcryptHash(std::string_view hash) {
    if (hash.size() != kBcryptLength || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' ||
        hash[6] != '$') {
        return false;
    }
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') {
        return false;
    }
    if (!isDigit(hash[4]) || !isDigit(hash[5])) {
        return false;
    }
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    if (cost < 4 || cost > 31) {
        return false;
    }
    return hash.substr(7).find_first_not_of(kBcryptAlphabet) == std::string_view::npos;
}

// crypt_rn signals failure with NULL or, in some builds, a string starting with '*'.
[[nodiscard]] bool cryptFailed(const char* result) {
    return result == nullptr || result[0] == '*';
}

// Equal length first (lengths are not secret), then every byte, no early exit.
[[nodiscard]] bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

// Runs crypt with `setting` (a salt setting or a whole stored hash).
[[nodiscard]] Result<std::string> hashWithSetting(std::string_view password,
                                                  std::string_view setting) {
    if (!usablePassword(password)) {
        return Fail("password can't be hashed: over 72 bytes or containing a NUL byte");
    }
    CryptScratch scratch;
    if (!scratch.data) {
        return Fail("crypt: out of memory");
    }
    SecretString key(password);
    std::string setting_text(setting);
    const char* result =
        crypt_rn(key.text.c_str(), setting_text.c_str(), scratch.data.get(), sizeof(crypt_data));
    if (cryptFailed(result)) {
        return Fail("crypt failed");
    }
    return std::string(result);
}

} // namespace

Result<void> FillRandom(std::span<unsigned char> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Fail("getrandom: " + std::generic_category().message(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::string> HashPassword(std::string_view password) {
    if (!usablePassword(password)) {
        return Fail("password can't be hashed: over 72 bytes or containing a NUL byte");
    }
    std::array<unsigned char, kSaltBytes> salt{};
    if (auto filled = FillRandom(salt); !filled) {
        return std::unexpected(filled.error());
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn("$2a$",
                         kBcryptCost,
                         reinterpret_cast<const char*>(salt.data()),
                         static_cast<int>(salt.size()),
                         setting.data(),
                         static_cast<int>(setting.size())) == nullptr) {
        return Fail("crypt_gensalt failed");
    }
    auto hash = hashWithSetting(password, setting.data());
    if (!hash) {
        return hash;
    }
    if (hash->size() != kBcryptLength || !hash->starts_with("$2a$")) {
        return Fail("crypt returned an unexpected hash form");
    }
    return hash;
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
    // A password bcrypt could not have hashed matches nothing: otherwise any
    // text sharing its first 72 bytes, or its part before a NUL, would match.
    if (!usablePassword(password) || !isBcryptHash(hash)) {
        return false;
    }
    auto computed = hashWithSetting(password, hash);
    if (!computed) {
        return false;
    }
    return constantTimeEquals(*computed, hash);
}

} // namespace handler
