// Byte ranges of the file server, as pure functions over header values so
// they can be tested on their own.
#pragma once

#include "http/conditional.hpp"
#include "http/http_date.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeError {
    kInvalid,   // not a byte-range set we can read: "invalid range"
    kNoOverlap, // well formed, but every range starts past the end
};

// The text a 416 answer carries for `error`.
[[nodiscard]] std::string_view RangeErrorText(RangeError error);

// Parses a Range header value against a representation of `size` bytes. An
// empty header gives no ranges; ranges running past the end are clipped.
[[nodiscard]] std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                                           std::uint64_t size);

// "bytes 0-99/1000"
[[nodiscard]] std::string ContentRange(const ByteRange& range, std::uint64_t size);

// Sorted by start, with overlapping and adjacent ranges joined into one.
[[nodiscard]] std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges);

// More parts than this after merging are answered with the whole file.
inline constexpr std::size_t kMaxRangeParts = 64;

// The ranges to answer a request's `ranges` with, merged: one range for a
// single part, several for a multipart answer, none for the whole file. The
// whole file goes out when more than kMaxRangeParts parts remain or when the
// parts' headers (`part_overhead` bytes each plus their Content-Range) would
// outweigh the bytes asked for, so an answer is never much larger than the file.
[[nodiscard]] std::vector<ByteRange>
SelectRanges(std::vector<ByteRange> ranges, std::uint64_t size, std::size_t part_overhead);

} // namespace http
