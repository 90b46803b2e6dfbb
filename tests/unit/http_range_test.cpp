/*
 * Checks how a Range header turns into byte ranges and how those ranges turn into what is sent.
 * Ranges are compared as {start, length} pairs, so the tables hold literal vectors next to their
 * input. ParseRange takes the header and the file size and yields either ranges or a RangeError;
 * SelectRanges then sorts and merges them, and an empty result stands for the whole file. The last
 * test chains the two on a very long header, moving the parser's vector into the selector.
 */
#include "http/range.hpp"

#include <gtest/gtest.h>

namespace {

using http::ByteRange;
using http::RangeError;

// The second number of a range is a length, not the last byte: "bytes=0-4" wants {0, 5}. When
// `error` is set, `want` is not looked at; when both are empty, as for the empty header, parsing
// must succeed with no ranges.
struct RangeCase {
    const char* header;
    std::uint64_t size;
    std::vector<ByteRange> want;
    std::optional<RangeError> error;
};

TEST(ParseRange, Table) {
    const std::vector<RangeCase> cases = {
        {"", 10, {}, {}},
        {"bytes=0-4", 10, {{0, 5}}, {}},
        {"bytes=5-", 10, {{5, 5}}, {}},
        {"bytes=-3", 10, {{7, 3}}, {}},
        // A suffix longer than the file means the whole file.
        {"bytes=-30", 10, {{0, 10}}, {}},
        // An end past the last byte is clipped, not refused.
        {"bytes=8-100", 10, {{8, 2}}, {}},
        {"bytes=0-0,-1", 10, {{0, 1}, {9, 1}}, {}},
        {"bytes= 0-1 , 4-5 ", 10, {{0, 2}, {4, 2}}, {}},
        {"bytes=0-1,,4-5", 10, {{0, 2}, {4, 2}}, {}},
        {"Bytes=0-1", 10, {{0, 2}}, {}},
        // Unsatisfiable ranges among good ones are dropped.
        {"bytes=20-30,0-1", 10, {{0, 2}}, {}},
        {"bytes=10-", 10, {}, RangeError::kNoOverlap},
        {"bytes=10-20", 10, {}, RangeError::kNoOverlap},
        {"bytes=-0", 10, {}, RangeError::kNoOverlap},
        {"bytes=0-", 0, {}, RangeError::kNoOverlap},
        {"bytes=0-1,10-20", 0, {}, RangeError::kNoOverlap},
        {"items=0-1", 10, {}, RangeError::kInvalid},
        {"bytes=1", 10, {}, RangeError::kInvalid},
        {"bytes=5-2", 10, {}, RangeError::kInvalid},
        {"bytes=-", 10, {}, RangeError::kInvalid},
        {"bytes=a-b", 10, {}, RangeError::kInvalid},
        {"bytes=+1-2", 10, {}, RangeError::kInvalid},
        {"bytes=--1", 10, {}, RangeError::kInvalid},
        // An overflowing number is unreadable rather than wrapped around.
        {"bytes=0-99999999999999999999999", 10, {}, RangeError::kInvalid},
        {"bytes=0-1,x", 10, {}, RangeError::kInvalid},
    };
    for (const auto& c : cases) {
        auto got = http::ParseRange(c.header, c.size);
        if (c.error) {
            // The error may be read only when there is no value, hence an ASSERT here. It leaves
            // the test function, so the rows after a failing one do not run.
            ASSERT_FALSE(got.has_value()) << c.header;
            EXPECT_EQ(got.error(), *c.error) << c.header;
        } else {
            ASSERT_TRUE(got.has_value()) << c.header;
            EXPECT_EQ(*got, c.want) << c.header;
        }
    }
}

TEST(ParseRange, ErrorTextsAndContentRange) {
    EXPECT_EQ(http::RangeErrorText(RangeError::kNoOverlap), "invalid range: failed to overlap");
    EXPECT_EQ(http::RangeErrorText(RangeError::kInvalid), "invalid range");
    // The last byte printed is start + length - 1, here 500 + 500 - 1 = 999.
    EXPECT_EQ(http::ContentRange({500, 500}, 1000), "bytes 500-999/1000");
}

struct SelectCase {
    const char* name;
    std::vector<ByteRange> asked;
    std::uint64_t size;
    std::vector<ByteRange> want; // empty: the whole file
};

// The framing charged for each part. Two parts cost 200 bytes, which outweighs the 2 bytes of
// "tiny parts" but not the 600 bytes of "parts worth their framing".
constexpr std::size_t kPartOverhead = 100;

// Starts lie 10,000 bytes apart, so ranges of 5000 neither touch nor merge. Even the 65th ends at
// 645,000, well inside the 1,000,000-byte file, which leaves the number of parts as the difference
// between the last two rows.
std::vector<ByteRange> evenlySpread(std::size_t count, std::uint64_t length) {
    std::vector<ByteRange> out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({i * 10'000, length});
    }
    return out;
}

TEST(SelectRanges, MergesAndFallsBackToTheWholeFile) {
    const std::vector<SelectCase> cases = {
        {"one range", {{5, 10}}, 1000, {{5, 10}}},
        {"sorted by start", {{500, 400}, {0, 400}}, 1000, {{0, 400}, {500, 400}}},
        {"overlapping merge into one", {{0, 500}, {100, 500}}, 1000, {{0, 600}}},
        {"adjacent merge into one", {{0, 500}, {500, 500}}, 1000, {{0, 1000}}},
        {"contained", {{0, 900}, {10, 5}}, 1000, {{0, 900}}},
        {"the same byte again and again", {{0, 1}, {0, 1}, {0, 1}}, 1000, {{0, 1}}},
        // Two parts of one byte: framing would outweigh them.
        {"tiny parts", {{0, 1}, {500, 1}}, 1000, {}},
        {"parts worth their framing", {{0, 300}, {500, 300}}, 1000, {{0, 300}, {500, 300}}},
        {"64 parts", evenlySpread(64, 5000), 1'000'000, evenlySpread(64, 5000)},
        {"65 parts", evenlySpread(65, 5000), 1'000'000, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::SelectRanges(c.asked, c.size, kPartOverhead), c.want) << c.name;
    }
}

TEST(SelectRanges, TwoHundredThousandRangesBecomeOne) {
    auto asked = http::ParseRange(
        "bytes=" +
            [] {
                std::string header = "0-0";
                for (int i = 1; i < 200'000; ++i) {
                    header += ",0-0";
                }
                return header;
            }(),
        1000);
    ASSERT_TRUE(asked.has_value());
    // The inner parentheses keep the commas of the braced list from being taken as separators of
    // macro arguments.
    EXPECT_EQ(http::SelectRanges(std::move(*asked), 1000, kPartOverhead),
              (std::vector<ByteRange>{{0, 1}}));
}

} // namespace
