// Content codings: choosing between gzip and identity by a request's
// Accept-Encoding (RFC 9110, section 12.5.3), and making the gzip form.
#pragma once

#include "http/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace http {

enum class Coding {
    kIdentity,
    kGzip,
    kNone, // neither is acceptable: 406
};

// The coding to send a representation in when both a gzip and an identity
// form exist. q-values are honoured ("gzip;q=0", "identity;q=0", "*;q=0");
// gzip wins a tie and over an identity the client did not name; no
// Accept-Encoding at all means identity.
[[nodiscard]] Coding ChooseCoding(std::string_view accept_encoding);

// How hard GzipCompress works, from 1 (fastest) to 12 (smallest). Level 9
// costs milliseconds a document, where 12 would take several times longer
// for about one percent; level 1 is about 15 times faster than 9 and a
// quarter larger.
inline constexpr int kGzipFastest = 1;
inline constexpr int kGzipHard = 9;

// `bytes` as one gzip member, compressed hard by default: for what is made
// once and sent often.
[[nodiscard]] Result<std::string> GzipCompress(std::string_view bytes, int level = kGzipHard);

// The `size` bytes that one gzip member made by GzipCompress holds.
[[nodiscard]] Result<std::string> GzipDecompress(std::string_view gzip, std::size_t size);

} // namespace http
