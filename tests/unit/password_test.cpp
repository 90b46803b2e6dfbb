// bcrypt hashing and verification: the stored form, the 72-byte limit, NUL
// bytes, other costs and versions, and stored texts that are not hashes.
#include "handler/password.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

#include <crypt.h>

namespace {

using namespace std::string_literals;

// A bcrypt hash made directly through libxcrypt, as another tool would.
std::string hashWith(const char* prefix, unsigned long cost, const std::string& password) {
    // A fixed salt makes the result depend on the arguments alone, so a failing case can be
    // repeated exactly.
    std::array<char, 16> salt{};
    for (std::size_t i = 0; i < salt.size(); ++i) {
        // The products outgrow a byte and keep their low eight bits: i = 7 gives 270, stored as
        // 14.
        salt[i] = static_cast<char>(i * 37 + 11);
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    // Writes the method prefix, the cost and the encoded salt into setting, the form crypt_rn
    // takes. A failure comes back as an empty string, which the callers catch by asserting the
    // prefix or the length before they use the hash.
    if (crypt_gensalt_rn(prefix, cost, salt.data(), salt.size(), setting.data(), setting.size()) ==
        nullptr) {
        return {};
    }
    // crypt_data is tens of kilobytes large, so it lives on the heap. The result points into it
    // and must be copied to a string before data is released.
    auto data = std::make_unique<crypt_data>();
    const char* out = crypt_rn(password.c_str(), setting.data(), data.get(), sizeof(crypt_data));
    return out == nullptr ? std::string() : std::string(out);
}

TEST(HashPassword, WritesA2aCost10HashOf60Characters) {
    auto hash = handler::HashPassword("correct horse");
    ASSERT_TRUE(hash) << hash.error().message;
    EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
    EXPECT_EQ(hash->size(), 60u);
    // The search starts at 7, just after "$2a$10$", so the remaining 53 characters must all come
    // from the bcrypt alphabet.
    EXPECT_EQ(hash->find_first_not_of(
                  "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 7),
              std::string::npos);
    // A fresh salt each time.
    auto again = handler::HashPassword("correct horse");
    ASSERT_TRUE(again);
    EXPECT_NE(*hash, *again);
}

TEST(HashPassword, VerifiesOnlyTheSamePassword) {
    auto hash = handler::HashPassword("correct horse");
    ASSERT_TRUE(hash);
    EXPECT_TRUE(handler::VerifyPassword("correct horse", *hash));
    EXPECT_FALSE(handler::VerifyPassword("Correct horse", *hash));
    // A trailing space counts as part of the password: nothing is trimmed before the comparison.
    EXPECT_FALSE(handler::VerifyPassword("correct horse ", *hash));
    EXPECT_FALSE(handler::VerifyPassword("", *hash));
}

TEST(HashPassword, SeventyTwoBytesIsTheLimit) {
    const std::string at_limit(72, 'p');
    auto hash = handler::HashPassword(at_limit);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(handler::VerifyPassword(at_limit, *hash));

    // One byte over the limit is refused with an error; the text is not cut down to 72 bytes and
    // hashed.
    EXPECT_FALSE(handler::HashPassword(std::string(73, 'p')));
    // bcrypt reads only 72 bytes, so a longer text would match: it must not.
    EXPECT_FALSE(handler::VerifyPassword(at_limit + "extra", *hash));
}

TEST(HashPassword, NulBytesNeverHashNorVerify) {
    // The s suffix keeps all three bytes. A plain literal would end at the NUL and test only "a".
    EXPECT_FALSE(handler::HashPassword("a\0b"s));
    auto hash = handler::HashPassword("a");
    ASSERT_TRUE(hash);
    // crypt stops at the NUL: "a\0anything" would otherwise pass for "a".
    EXPECT_FALSE(handler::VerifyPassword("a\0anything"s, *hash));
    EXPECT_TRUE(handler::VerifyPassword("a", *hash));
}

TEST(VerifyPassword, AcceptsOtherCostsAndVersions) {
    for (const char* prefix : {"$2a$", "$2b$", "$2y$"}) {
        // Cost 4 means 2^4 = 16 rounds against 1024 at cost 10, so these hashes are made quickly.
        // It is written with two digits, hence the "04$" expected next.
        std::string hash = hashWith(prefix, 4, "pw");
        ASSERT_TRUE(hash.starts_with(std::string(prefix) + "04$")) << prefix << " " << hash;
        EXPECT_TRUE(handler::VerifyPassword("pw", hash)) << hash;
        EXPECT_FALSE(handler::VerifyPassword("pW", hash)) << hash;
    }
}

TEST(VerifyPassword, TextsThatAreNotBcryptHashesNeverVerify) {
    const std::string good = hashWith("$2a$", 4, "pw");
    // The edits below write at fixed places up to index 40 and cut at 59, so the length must be
    // certain first.
    ASSERT_EQ(good.size(), 60u);
    std::string bad_char = good;
    // Index 40 lies behind the prefix and the 22 salt characters, in the hash itself, and "!" is
    // not in the bcrypt alphabet.
    bad_char[40] = '!';
    std::string cost_03 = good;
    // Indexes 4 and 5 hold the two cost digits. "03" and "32" lie just outside the range of 4 to
    // 31 that bcrypt allows.
    cost_03[5] = '3';
    std::string cost_32 = good;
    cost_32[4] = '3';
    cost_32[5] = '2';
    std::string version_2x = good;
    version_2x[2] = 'x';
    // Valid crypt strings of other methods: crypt itself would accept them.
    const std::string md5 = hashWith("$1$", 0, "pw");
    const std::string sha512 = hashWith("$6$", 5000, "pw");
    ASSERT_TRUE(md5.starts_with("$1$") && sha512.starts_with("$6$")) << md5 << " " << sha512;
    // "*0" and "*1" are what crypt gives back for a failure, so one that ended up stored must not
    // match. The 59 and 61 character texts check the length from both sides.
    const std::string cases[] = {
        "",
        "pw",
        "*0",
        "*1",
        good.substr(0, 59),
        good + "A",
        bad_char,
        cost_03,
        cost_32,
        version_2x,
        md5,
        sha512,
    };
    for (const auto& stored : cases) {
        EXPECT_FALSE(handler::VerifyPassword("pw", stored)) << "stored: " << stored;
    }
}

} // namespace
