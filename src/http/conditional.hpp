// Conditional requests (RFC 9110, section 13): entity tags and their weak and
// strong comparison, and the evaluation of If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range, shared by files and feeds.
#pragma once

#include "http/headers.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

enum class ETagComparison {
    kStrong, // both tags strong and their opaque parts equal: If-Match, If-Range
    kWeak,   // the opaque parts equal, weak or not: If-None-Match
};

// True when the list `header` ("*" or entity tags separated by commas) holds
// a tag that matches `etag` ("\"x\"" or "W/\"x\"") under `comparison`. An
// empty `etag` (the representation has none) matches only "*".
[[nodiscard]] bool
ETagListMatches(std::string_view header, std::string_view etag, ETagComparison comparison);

// A strong entity tag for a file from its size and modification time (in
// nanoseconds): it changes whenever a write that a reader could see does.
[[nodiscard]] std::string FileETag(std::uint64_t size, std::int64_t mtime_ns);

// A strong entity tag for bytes held in memory, from a hash of the bytes.
[[nodiscard]] std::string ContentETag(std::string_view bytes);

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

// Evaluates the conditions in the order HTTP prescribes for a representation
// with the modification time `mtime` (seconds; nullopt when unknown) and the
// entity tag `etag` (empty when it has none). The returned range views into
// `headers`.
[[nodiscard]] PreconditionResult CheckPreconditions(std::string_view method,
                                                    const Headers& headers,
                                                    std::optional<std::int64_t> mtime,
                                                    std::string_view etag = {});

// True when a GET or HEAD carries an If-Modified-Since that `mtime` does not pass.
[[nodiscard]] bool NotModifiedSince(std::string_view method,
                                    const Headers& headers,
                                    std::optional<std::int64_t> mtime);

} // namespace http
