#include "handler/stats/record.hpp"

namespace handler::stats {

// FNV-1a: stable across runs and builds, which std::hash does not promise.
std::uint64_t TextHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

DownloadRecord MakeRecord(const AnsweredRequest& answer, const TrustedProxies& trusted) {
    DownloadRecord record;
    record.time_ms = answer.time_ms;
    record.path_hash = TextHash(answer.upload_path);
    record.method = answer.method == "GET"    ? Method::kGet
                    : answer.method == "HEAD" ? Method::kHead
                                              : Method::kOther;
    record.status = static_cast<std::uint16_t>(answer.status);
    record.range.assign(answer.range);
    for (const ByteSpan& span : answer.sent) {
        record.add_sent(span.offset, span.length);
    }
    record.peer = answer.peer;
    record.client = ClientAddress(answer.peer, answer.forwarded_for, trusted);
    record.agent_hash = TextHash(answer.user_agent);
    record.agent.assign(answer.user_agent);
    return record;
}

} // namespace handler::stats
