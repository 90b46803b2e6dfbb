#include "handler/s3/delivery.hpp"

#include "handler/log.hpp"
#include "handler/s3/client.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace handler::s3 {

namespace {

// What the client asks that the gateway answers better than a copy of the
// object would: ranges and the validators of conditional requests.
constexpr std::array<std::string_view, 6> kForwarded = {
    "Range",
    "If-Range",
    "If-None-Match",
    "If-Modified-Since",
    "If-Match",
    "If-Unmodified-Since",
};

// The gateway's fields a client needs to read the body and cache it.
constexpr std::array<std::string_view, 5> kRelayed = {
    "Content-Length",
    "Content-Range",
    "ETag",
    "Last-Modified",
    "Accept-Ranges",
};

[[nodiscard]] std::string fieldOf(const HeaderList& fields, std::string_view name) {
    for (const auto& [n, v] : fields) {
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return v;
        }
    }
    return {};
}

// The first byte's offset of "bytes 100-199/5000"; 0 for a whole object.
[[nodiscard]] std::uint64_t rangeStart(std::string_view content_range) {
    constexpr std::string_view kUnit = "bytes ";
    if (!content_range.starts_with(kUnit)) {
        return 0;
    }
    content_range.remove_prefix(kUnit.size());
    std::uint64_t start = 0;
    const auto [end, ec] =
        std::from_chars(content_range.data(), content_range.data() + content_range.size(), start);
    return ec == std::errc() && end != content_range.data() ? start : 0;
}

// The bytes a redirected GET stands for, as offset and length: the whole
// object without a Range, the one range "bytes=a-b" or "bytes=a-" asks for
// (the statistics clip it to the file's size). A suffix or several ranges
// need the object's size, which a redirect never reads: they count nothing.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>>
askedSpan(std::string_view range) {
    constexpr std::uint64_t kToTheEnd = UINT64_MAX / 2;
    if (range.empty()) {
        return std::pair{std::uint64_t{0}, kToTheEnd};
    }
    constexpr std::string_view kUnit = "bytes=";
    if (!range.starts_with(kUnit)) {
        return std::nullopt;
    }
    range.remove_prefix(kUnit.size());
    std::uint64_t first = 0;
    const char* end = range.data() + range.size();
    auto [after_first, ec] = std::from_chars(range.data(), end, first);
    if (ec != std::errc() || after_first == end || *after_first != '-' || first >= kToTheEnd) {
        return std::nullopt;
    }
    const char* last_text = after_first + 1;
    if (last_text == end) {
        return std::pair{first, kToTheEnd - first};
    }
    std::uint64_t last = 0;
    auto [after_last, ec_last] = std::from_chars(last_text, end, last);
    if (ec_last != std::errc() || after_last != end || last < first || last >= kToTheEnd) {
        return std::nullopt;
    }
    return std::pair{first, last - first + 1};
}

// An error is not the object: it keeps none of its validators or caching.
void errorAnswer(http::ResponseWriter& w, std::string_view message, int status) {
    w.header().erase("Cache-Control");
    http::error(w, message, status);
}

void proxy(http::ResponseWriter& w,
           const http::Request& r,
           const Client& bucket,
           const std::string& key,
           std::string_view content_type) {
    HeaderList asked;
    for (std::string_view name : kForwarded) {
        if (std::string_view value = r.header(name); !value.empty()) {
            asked.emplace_back(std::string(name), std::string(value));
        }
    }
    // Where the body starts in the object, so that its bytes are counted as
    // the stored file's bytes they are.
    std::uint64_t at = 0;
    bool file_bytes = true;
    const Stream stream{
        .on_head =
            [&](int status, const HeaderList& fields) {
                at = rangeStart(fieldOf(fields, "Content-Range"));
                for (std::string_view name : kRelayed) {
                    if (std::string value = fieldOf(fields, name); !value.empty()) {
                        w.header().set(std::string(name), value);
                    }
                }
                // Several ranges come as the gateway framed them.
                const std::string gateway_type = fieldOf(fields, "Content-Type");
                if (gateway_type.starts_with("multipart/byteranges")) {
                    // Its boundaries are no file bytes: the parts go uncounted.
                    file_bytes = false;
                    w.header().set("Content-Type", gateway_type);
                } else if (status != 304) {
                    w.header().set("Content-Type", std::string(content_type));
                }
                w.write_header(status);
                return true;
            },
        // The writer hands what the client can't take yet to the
        // connection's outbox and waits once that holds a few megabytes, so
        // the gateway is read only as fast as the client reads.
        .on_body =
            [&](std::string_view bytes) {
                const bool written = file_bytes ? w.write_file_bytes(bytes, at).has_value()
                                                : w.write(bytes).has_value();
                at += bytes.size();
                return written;
            },
    };
    auto status = bucket.Get(key, asked, stream, r.method == "HEAD");
    if (!status) {
        if (!w.header_written()) {
            LogLine("serving " + key + " from the bucket failed: " + status.error().message);
            errorAnswer(w, "the media store could not be reached", 502);
        }
        // Started, the answer can only be cut: the writer ends the
        // connection when fewer bytes than announced went out.
        return;
    }
    if (w.header_written()) {
        return;
    }
    switch (*status) {
    case 404:
        errorAnswer(w, "404 page not found", 404);
        return;
    case 403:
        LogLine("the bucket refused to read " + key);
        errorAnswer(w, "the media store refused the request", 502);
        return;
    case 412:
        errorAnswer(w, "precondition failed", 412);
        return;
    case 416:
        errorAnswer(w, "requested range not satisfiable", 416);
        return;
    default:
        LogLine("the bucket answered " + std::to_string(*status) + " for " + key);
        errorAnswer(w, "the media store could not answer", 502);
    }
}

} // namespace

std::optional<Delivery> ParseDelivery(std::string_view text) {
    if (text == "proxy") {
        return Delivery::kProxy;
    }
    if (text == "redirect") {
        return Delivery::kRedirect;
    }
    return std::nullopt;
}

void ServeObject(http::ResponseWriter& w,
                 const http::Request& r,
                 const Client& bucket,
                 const std::string& key,
                 std::string_view content_type,
                 const DeliveryConfig& config) {
    if (config.mode == Delivery::kProxy) {
        proxy(w, r, bucket, key, content_type);
        return;
    }
    const std::string target =
        config.media_link.empty()
            ? bucket.Presign(key, config.link_lifetime, std::chrono::system_clock::now())
            : config.media_link + "/" + UriEncode(key, true);
    if (r.method == "GET") {
        if (std::optional<std::pair<std::uint64_t, std::uint64_t>> asked =
                askedSpan(r.header("Range"))) {
            w.stand_for_file_bytes(asked->first, asked->second);
        }
    }
    // A presigned link expires: neither the redirect nor the link is kept.
    w.header().set("Cache-Control", config.media_link.empty() ? "no-store" : "public, max-age=300");
    http::redirect(w, r, target, 302);
}

} // namespace handler::s3
