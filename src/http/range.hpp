// Byte ranges, HTTP dates and conditional-request checks of the file server,
// as pure functions over header values so they can be tested on their own.
#pragma once

#include "http/headers.hpp"

#include <cstdint>
#include <expected>
#include <optional>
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

// Seconds since the Unix epoch from the three date forms HTTP allows
// (IMF-fixdate, RFC 850, asctime); nullopt for anything else.
[[nodiscard]] std::optional<std::int64_t> ParseHTTPTime(std::string_view text);

// The IMF-fixdate form: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string FormatHTTPTime(std::int64_t unix_seconds);

enum class Precondition {
    kProceed,
    kNotModified,        // 304
    kPreconditionFailed, // 412
};

struct PreconditionResult {
    Precondition outcome = Precondition::kProceed;
    // The Range header to honour; empty when there is none or If-Range rules it out.
    std::string_view range;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
// and If-Range in the order HTTP prescribes, for a representation that has no
// entity tag and the modification time `mtime` (seconds; nullopt when unknown).
// The returned range views into `headers`.
[[nodiscard]] PreconditionResult CheckPreconditions(std::string_view method,
                                                    const Headers& headers,
                                                    std::optional<std::int64_t> mtime);

// True when a GET or HEAD carries an If-Modified-Since that `mtime` does not pass.
[[nodiscard]] bool NotModifiedSince(std::string_view method,
                                    const Headers& headers,
                                    std::optional<std::int64_t> mtime);

} // namespace http
