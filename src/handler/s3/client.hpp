// The S3 client of the object-storage media store: whole objects put from an
// open file (multipart for large ones, parts in parallel, each retried, the
// upload aborted on failure), objects streamed out with the caller's range
// and conditional fields, HEAD, DELETE, listings, and presigned links.
// libcurl carries the requests and signs them (SigV4); nothing here speaks
// HTTP or computes a signature by hand but the presigned link, which libcurl
// can't make, from libsodium's HMAC-SHA256.
#pragma once

#include "handler/error.hpp"
#include "handler/s3/request_parts.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace handler::s3 {

struct Settings {
    std::string endpoint; // "http://127.0.0.1:7480", no trailing slash
    std::string bucket;
    std::string region = "us-east-1";
    std::string prefix; // "" or "shows/main": keys are prefix + "/" + upload path
    std::string access_key;
    std::string secret_key;
    std::uint64_t part_bytes = std::uint64_t{16} << 20;
    unsigned parallel_parts = 4;
    int attempts = 3;
    std::chrono::milliseconds connect_timeout{5000};
    // A transfer moving less than a byte a second for this long is cut.
    std::chrono::seconds stall_timeout{30};
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ObjectHead {
    std::uint64_t size = 0;
    std::string etag;
    std::string last_modified;
    std::string sha256; // x-amz-meta-sha256, where the object was given one
};

// What a streamed GET does with the answer as it comes: `on_head` sees the
// gateway's status and fields before any body byte, `on_body` each slice of
// the body. Either returning false cuts the transfer.
struct Stream {
    std::function<bool(int status, const HeaderList& fields)> on_head;
    std::function<bool(std::string_view bytes)> on_body;
};

class Client {
public:
    explicit Client(Settings settings);

    [[nodiscard]] const Settings& settings() const { return settings_; }

    // The bucket's key for an upload path ("audio/1_a.mp3").
    [[nodiscard]] std::string Key(std::string_view upload_path) const;

    // The bucket answers, and an object can be written to it and removed:
    // nothing, or the line that tells the operator what is wrong.
    [[nodiscard]] Result<void> CheckWritable() const;
    // Makes the bucket; one that exists and is ours already is no failure.
    [[nodiscard]] Result<void> CreateBucket() const;
    // The bucket answers a HEAD.
    [[nodiscard]] Result<void> CheckReachable() const;

    // The `size` bytes of `fd` from offset 0 as object `key`: one PUT up to
    // the part size, a multipart upload beyond it. A failed multipart upload
    // is aborted, so the bucket keeps neither an object nor its parts.
    // `fields` (x-amz-meta-… for the object's own metadata) go along.
    [[nodiscard]] Result<void> PutFile(const std::string& key,
                                       int fd,
                                       std::uint64_t size,
                                       std::string_view content_type,
                                       const HeaderList& fields = {}) const;

    // Object `from` copied inside the bucket to `to`, without the bytes
    // passing through this process.
    [[nodiscard]] Result<void> Copy(const std::string& from, const std::string& to) const;

    // The object's size and its first `bytes` bytes (fewer when it is
    // shorter); nothing when there is no such object.
    [[nodiscard]] Result<std::optional<std::pair<std::uint64_t, std::string>>>
    ReadStart(const std::string& key, std::size_t bytes) const;

    // Nothing when there is no such object.
    [[nodiscard]] Result<std::optional<ObjectHead>> Head(const std::string& key) const;
    // Deleting what isn't there succeeds, as in S3.
    [[nodiscard]] Result<void> Delete(const std::string& key) const;
    [[nodiscard]] Result<ListedPage> List(const std::string& key_prefix,
                                          const std::string& continuation) const;
    [[nodiscard]] Result<PendingPage> Pending(const std::string& key_prefix,
                                              const std::string& key_marker,
                                              const std::string& upload_id_marker) const;
    [[nodiscard]] Result<void> Abort(const std::string& key, const std::string& upload_id) const;

    // GET (or, `head_only`, HEAD) of `key` with `fields` (Range,
    // If-None-Match, ...) sent along, the answer handed to `stream` as it
    // arrives; the gateway's status. A transfer `stream` cut is an error too.
    [[nodiscard]] Result<int> Get(const std::string& key,
                                  const HeaderList& fields,
                                  const Stream& stream,
                                  bool head_only = false) const;

    // A GET link for `key` valid `lifetime` from `now`, signed in the query.
    [[nodiscard]] std::string Presign(const std::string& key,
                                      std::chrono::seconds lifetime,
                                      std::chrono::system_clock::time_point now) const;

private:
    [[nodiscard]] Result<void> putMultipart(const std::string& key,
                                            int fd,
                                            std::uint64_t size,
                                            std::string_view content_type,
                                            const HeaderList& fields) const;

    Settings settings_;
};

// SigV4 for a query-signed GET, given every input; what Client::Presign
// uses, open to tests with fixed inputs.
struct PresignInputs {
    std::string host; // "127.0.0.1:7480"
    std::string path; // "/bucket/key", already encoded
    std::string access_key;
    std::string secret_key;
    std::string region;
    std::string amz_date;     // "20261221T103700Z"
    std::int64_t expires = 0; // seconds
};

// The query string of the presigned link, the signature last.
[[nodiscard]] std::string PresignedQuery(const PresignInputs& in);

// The hex SHA-256 of `bytes`, as x-amz-content-sha256 wants it.
[[nodiscard]] std::string Sha256Hex(std::string_view bytes);

} // namespace handler::s3
