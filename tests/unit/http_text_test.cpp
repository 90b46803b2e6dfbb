/*
 * Checks the text helpers for HTTP headers and paths (token characters, number printing, trimming,
 * case folding, path escaping), then the parsers for media types and dispositions. Most tests walk
 * a table of inputs and wanted results, and the loops print the failing input. The tests share no
 * state, so they may run in any order. A parser that refuses its input returns an empty optional,
 * which the tables write as a missing type.
 */
#include "http/media_type.hpp"
#include "http/text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

TEST(Text, TokenCharactersAreThoseOfHttp) {
    for (char c : std::string_view("azAZ09!#$%&'*+-.^_`|~")) {
        EXPECT_TRUE(http::IsTokenChar(c)) << c;
    }
    // Delimiters, braces included, and anything outside printable ASCII.
    for (char c : std::string_view("(),/:;<=>?@[\\]{}\" \t\x7f\x80")) {
        // Printed as a number because a tab or DEL would be invisible in a failure message.
        EXPECT_FALSE(http::IsTokenChar(c)) << static_cast<int>(c);
    }
    // An empty string holds no bad character, so a plain scan for one would accept it; a token
    // needs at least one character.
    EXPECT_FALSE(http::IsToken(""));
    EXPECT_TRUE(http::IsToken("Content-Type"));
}

TEST(Text, NumbersInEachBaseAndWidth) {
    struct Case {
        std::uint64_t n;
        int base;
        std::size_t min_digits;
        std::string_view want;
    };

    // The last field is a minimum width: 7 with width 4 gains zeros on the left, while a longer
    // number is not cut. The 20-digit row is the largest 64-bit value, which signed arithmetic
    // would spoil.
    for (const Case& c : {Case{0, 10, 1, "0"},
                          Case{18446744073709551615ULL, 10, 1, "18446744073709551615"},
                          Case{255, 16, 1, "ff"},
                          Case{255, 16, 16, "00000000000000ff"},
                          Case{0x123456789abcdef0, 16, 16, "123456789abcdef0"},
                          Case{7, 10, 4, "0007"}}) {
        std::string out;
        http::AppendNumber(out, c.n, c.base, c.min_digits);
        EXPECT_EQ(out, c.want) << c.n;
    }
    std::string range = "bytes ";
    http::AppendNumber(range, 10);
    EXPECT_EQ(range, "bytes 10") << "appended, never replacing";
}

TEST(Text, TrimsAndCase) {
    EXPECT_EQ(http::TrimSpace(" \t a b \t"), "a b");
    EXPECT_EQ(http::TrimSpace("\r\n"), "\r\n"); // only optional whitespace
    EXPECT_EQ(http::LowerAscii("MuLTIpart/Form-DATA"), "multipart/form-data");
    EXPECT_TRUE(http::EqualsIgnoreCase("ETag", "etag"));
    EXPECT_FALSE(http::EqualsIgnoreCase("ETag", "etags"));
    EXPECT_TRUE(http::StartsWithIgnoreCase("Bytes=0-1", "bytes="));
}

// The percent sign itself becomes %25, so the input is a path not yet escaped. Slashes stay, and é
// is escaped byte by byte as %C3%A9.
TEST(Text, EscapePathKeepsOnlyWhatReadsTheSame) {
    const std::vector<std::pair<std::string_view, std::string_view>> cases = {
        {"/a/b-c_d.e~f", "/a/b-c_d.e~f"},
        {"/a b", "/a%20b"},
        {"/q?#%", "/q%3F%23%25"},
        {"/it's (1)*!", "/it%27s%20%281%29%2A%21"},
        {"/\"<>", "/%22%3C%3E"},
        {"/x:y;z=1&a+b,c@d$", "/x:y;z=1&a+b,c@d$"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(http::EscapePath(path), want) << path;
    }
}

struct MediaCase {
    const char* value;
    std::optional<std::string> type;
    std::vector<std::pair<std::string, std::string>> params;
};

// The type and the parameter names come back in lower case, while values keep theirs. One bad
// parameter refuses the whole value.
TEST(MediaType, Table) {
    const std::vector<MediaCase> cases = {
        {"text/html", "text/html", {}},
        {" Text/HTML ; Charset=UTF-8", "text/html", {{"charset", "UTF-8"}}},
        {"multipart/form-data; boundary=\"a b;c\"", "multipart/form-data", {{"boundary", "a b;c"}}},
        {"a/b; x=1; y=\"2\";", "a/b", {{"x", "1"}, {"y", "2"}}},
        // Old browsers send Windows paths with unescaped backslashes.
        {"a/b; f=\"C:\\x\\a.mp3\"", "a/b", {{"f", "C:\\x\\a.mp3"}}},
        {"a/b; f=\"q\\\"uote\"", "a/b", {{"f", "q\"uote"}}},
        {"text", std::nullopt, {}},
        {"", std::nullopt, {}},
        {"a/b/c", std::nullopt, {}},
        {"a/b; x", std::nullopt, {}},
        {"a/b; x=", std::nullopt, {}},
        {"a/b; x=\"open", std::nullopt, {}},
        // One parameter twice would be ambiguous.
        {"multipart/form-data; boundary=a; Boundary=b", std::nullopt, {}},
        {"a/b x=1", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        auto got = http::ParseMediaType(c.value);
        ASSERT_EQ(got.has_value(), c.type.has_value()) << c.value;
        if (!got) {
            continue;
        }
        EXPECT_EQ(got->type, *c.type) << c.value;
        // Equal counts plus a lookup of each wanted name leave no room for an unexpected
        // parameter.
        ASSERT_EQ(got->parameters.size(), c.params.size()) << c.value;
        for (const auto& [name, value] : c.params) {
            // Fatal, since the next line dereferences the pointer.
            ASSERT_NE(got->parameter(name), nullptr) << c.value << " " << name;
            EXPECT_EQ(*got->parameter(name), value) << c.value;
        }
    }
}

TEST(MediaType, DispositionIsATokenWithParameters) {
    auto got = http::ParseDisposition("form-data; name=\"audio\"; filename*=UTF-8''a%20b.mp3");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, "form-data");
    EXPECT_EQ(*got->parameter("name"), "audio");
    // The extended value stays encoded here, with its charset prefix and %20 untouched.
    EXPECT_EQ(*got->parameter("filename*"), "UTF-8''a%20b.mp3");
    EXPECT_FALSE(http::ParseDisposition("form data; name=a").has_value());
}

} // namespace
