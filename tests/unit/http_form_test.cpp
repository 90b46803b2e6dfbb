// URL-encoded forms and query strings as browsers and players send them.
#include "http/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    std::string input;
    http::FormValues expected;
};

TEST(ParseUrlEncodedTest, DecodesPairsInOrder) {
    const std::vector<Case> cases = {
        {"", {}},
        {"a=1", {{"a", "1"}}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}}, // repeats are kept in order
        {"success=episode+created", {{"success", "episode created"}}},
        {"email=a%40b.example&x=%E2%9C%93", {{"email", "a@b.example"}, {"x", "\xE2\x9C\x93"}}},
        {"q=%2b%2B", {{"q", "++"}}}, // an escaped plus is a plus
        {"a%20b=c", {{"a b", "c"}}}, // keys are decoded too
        {"flag", {{"flag", ""}}},    // a key without '=' has an empty value
        {"a=", {{"a", ""}}},
        {"=v", {{"", "v"}}},
        {"a==b", {{"a", "=b"}}},                     // only the first '=' separates
        {"&&a=1&", {{"a", "1"}}},                    // empty pieces are skipped
        {"a=1;b=2", {{"a", "1;b=2"}}},               // ';' is not a separator
        {"x=%zz&y=%4", {{"x", "%zz"}, {"y", "%4"}}}, // broken escapes stay as sent
        {"x=100%", {{"x", "100%"}}},
        {"n=%00", {{"n", std::string(1, '\0')}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::ParseUrlEncoded(c.input), c.expected) << c.input;
    }
}

TEST(FindValueTest, GivesTheFirstValueOrNothing) {
    http::FormValues values = http::ParseUrlEncoded("a=1&b=&a=2");
    ASSERT_NE(http::FindValue(values, "a"), nullptr);
    EXPECT_EQ(*http::FindValue(values, "a"), "1");
    ASSERT_NE(http::FindValue(values, "b"), nullptr);
    EXPECT_EQ(*http::FindValue(values, "b"), "");
    EXPECT_EQ(http::FindValue(values, "A"), nullptr); // names are case-sensitive
    EXPECT_EQ(http::FindValue(values, "c"), nullptr);
}

} // namespace
