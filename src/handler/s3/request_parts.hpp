// The pieces of an S3 request and answer that need no network: object keys
// and query strings in the form the signature covers, how a file is cut into
// the parts of a multipart upload, and the gateway's XML answers read back.
#pragma once

#include "handler/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace handler::s3 {

// RFC 3986 percent-encoding of everything but the unreserved characters (and
// '/', when `keep_slash`), with upper-case hex digits: the one spelling
// SigV4's canonical request accepts for paths and query values alike.
[[nodiscard]] std::string UriEncode(std::string_view text, bool keep_slash);

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x%2Fy": names sorted by byte, names and values encoded, and a name
// without a value written "name=". The signature is computed over the query
// as sent, so it must already be in canonical form when the URL is built.
[[nodiscard]] std::string CanonicalQuery(QueryParams params);

// A relative path whose segments are neither empty, "." nor "..", without
// a NUL: one that names the same key and file everywhere.
[[nodiscard]] bool PlainRelativePath(std::string_view path);

// Whether an operator's key prefix can be sent as it stands: a relative path
// of unreserved characters whose segments are neither empty, "." nor "..".
[[nodiscard]] bool ValidPrefix(std::string_view prefix);

// Multipart uploads take 10,000 parts at most, each but the last at least
// 5 MiB; ours are 8 to 64 MiB, so that a part retried costs little and a
// file of 640 GB still fits.
inline constexpr std::uint64_t kMinPartBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kMaxPartBytes = std::uint64_t{64} << 20;
inline constexpr std::uint32_t kMaxParts = 10'000;

struct Part {
    std::uint32_t number = 0; // from 1
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The parts of a file of `size` bytes, each `preferred` bytes (held within
// 8–64 MiB) unless more than 10,000 of them would be needed; nothing when
// even 64 MiB parts can't hold it.
[[nodiscard]] std::optional<std::vector<Part>> PlanParts(std::uint64_t size,
                                                         std::uint64_t preferred);

// The parts sent so far and the ETags the gateway gave them, in order for
// the completing request; complete once every planned part has one.
class PartLedger {
public:
    explicit PartLedger(std::size_t parts)
        : etags_(parts) {}

    void Done(std::uint32_t number, std::string etag);
    [[nodiscard]] bool Complete() const;
    // The body of CompleteMultipartUpload.
    [[nodiscard]] std::string CompletionBody() const;

private:
    std::vector<std::string> etags_;
};

struct ListedObject {
    std::string key;
    std::uint64_t size = 0;
    std::string etag;
};

struct ListedPage {
    std::vector<ListedObject> objects;
    std::string next_token; // empty on the last page
};

struct PendingUpload {
    std::string key;
    std::string upload_id;
};

struct PendingPage {
    std::vector<PendingUpload> uploads;
    std::string next_key_marker;
    std::string next_upload_id_marker; // both empty on the last page
};

// The answers' XML, read with a real parser; an answer that isn't the
// document expected is an error naming what was missing.
[[nodiscard]] Result<std::string> ParseUploadId(std::string_view xml);
[[nodiscard]] Result<ListedPage> ParseListing(std::string_view xml);
[[nodiscard]] Result<PendingPage> ParsePendingUploads(std::string_view xml);
// The "Code" of an <Error> document ("NoSuchBucket"), or nothing.
[[nodiscard]] std::optional<std::string> ParseErrorCode(std::string_view xml);

// A header line's value without the spaces and line end around it.
[[nodiscard]] std::string TrimHeaderValue(std::string_view value);

} // namespace handler::s3
