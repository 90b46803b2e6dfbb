// The fixed-size record of one answered media request, as the serving side
// hands it to the statistics thread: no pointers, no heap, copied by value.
#pragma once

#include "handler/stats/address.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace handler::stats {

enum class Method : std::uint8_t { kGet, kHead, kOther };

// File bytes from `offset`, as they went out on the socket.
struct ByteSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// A short text kept inline; longer values are cut and marked as such.
template <std::size_t N>
struct InlineText {
    std::array<char, N> bytes{};
    std::uint16_t size = 0;
    bool cut = false;

    void assign(std::string_view text) {
        cut = text.size() > N;
        size = static_cast<std::uint16_t>(cut ? N : text.size());
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = text[i];
        }
    }

    [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
};

struct DownloadRecord {
    // Up to this many separate pieces of the file per answer (a multi-range
    // answer may send more; the rest are not seen, which can only count less).
    static constexpr std::size_t kMaxSpans = 4;

    std::int64_t time_ms = 0;    // when the answer completed, Unix milliseconds
    std::uint64_t path_hash = 0; // PathHash of the upload path ("audio/…")
    InlineText<256> path;        // the upload path; a longer one is cut, its hash whole
    Method method = Method::kOther;
    std::uint16_t status = 0;
    InlineText<32> range; // the Range header as sent; "" when none
    std::array<ByteSpan, kMaxSpans> sent{};
    std::uint8_t sent_count = 0;
    IpAddress peer;               // the connecting socket's address
    IpAddress client;             // after the trusted-front rule (ClientAddress)
    std::uint64_t agent_hash = 0; // AgentHash of the whole User-Agent
    InlineText<160> agent;        // enough of it to classify the application

    void add_sent(std::uint64_t offset, std::uint64_t length) {
        if (length == 0) {
            return;
        }
        if (sent_count > 0) {
            ByteSpan& last = sent[sent_count - 1];
            if (last.offset + last.length == offset) {
                last.length += length;
                return;
            }
        }
        if (sent_count < kMaxSpans) {
            sent[sent_count++] = ByteSpan{offset, length};
        }
    }
};

static_assert(std::is_trivially_copyable_v<DownloadRecord>);

// What the serving side knows when a media answer completes. Views only: it
// lives for the duration of the call that turns it into a record.
struct AnsweredRequest {
    std::int64_t time_ms = 0;
    std::string_view upload_path; // below the upload root: "audio/…"
    std::string_view method;
    int status = 0;
    std::string_view range;         // the Range header; "" when none
    std::string_view forwarded_for; // X-Forwarded-For, every field joined by commas
    std::string_view user_agent;
    IpAddress peer;
    std::span<const ByteSpan> sent; // file bytes written to the socket, in order
};

// The fixed record of an answer, with the client address already decided by
// the trusted-front rule. Neither allocates nor fails.
[[nodiscard]] DownloadRecord MakeRecord(const AnsweredRequest& answer,
                                        const TrustedProxies& trusted);

// "bytes=0-1", the two-byte request players send to learn that ranges work
// and how large the file is, in any case and spacing HTTP allows. Such an
// answer never counts, so the serving side need not even hand it over.
[[nodiscard]] bool IsProbeRange(std::string_view range);

// Whether an answer can count at all, as a download or a bot hit: a GET
// answered 200 or 206 that is not a probe.
[[nodiscard]] bool MayCount(std::string_view method, int status, std::string_view range);

// The stable 64-bit hash of an upload path or a User-Agent: the same on the
// serving side and in the statistics thread, without any allocation.
[[nodiscard]] std::uint64_t TextHash(std::string_view text);

} // namespace handler::stats
