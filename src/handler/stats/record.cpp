/*
 * Turns a finished media answer into the fixed-size record the statistics work on, and decides
 * from method, status and range whether an answer can count. The functions keep no state.
 */
#include "handler/stats/record.hpp"

namespace handler::stats {

// FNV-1a: stable across runs and builds, which std::hash does not promise.
std::uint64_t TextHash(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // The cast matters for bytes above 127: where char is signed, they would be sign-extended
        // and change the high bits, giving another hash on another platform.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

bool IsProbeRange(std::string_view range) {
    constexpr std::string_view kProbe = "bytes=0-1";
    std::size_t matched = 0;
    for (const char c : range) {
        if (c == ' ' || c == '\t') {
            continue;
        }
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        // The length test must come first, as it stops the index from running past the probe text.
        // "Bytes = 0-1" matches, while "bytes=0-10" fails at its extra 0.
        if (matched == kProbe.size() || lower != kProbe[matched]) {
            return false;
        }
        ++matched;
    }
    return matched == kProbe.size();
}

bool MayCount(std::string_view method, int status, std::string_view range) {
    return method == "GET" && (status == 200 || status == 206) && !IsProbeRange(range);
}

DownloadRecord MakeRecord(const AnsweredRequest& answer, const TrustedProxies& trusted) {
    DownloadRecord record;
    record.time_ms = answer.time_ms;
    record.path_hash = TextHash(answer.upload_path);
    record.path.assign(answer.upload_path);
    record.method = answer.method == "GET"    ? Method::kGet
                    : answer.method == "HEAD" ? Method::kHead
                                              : Method::kOther;
    record.status = static_cast<std::uint16_t>(answer.status);
    record.range.assign(answer.range);
    // Adjoining spans are merged as they are added, so an answer written in many consecutive
    // pieces takes up one slot.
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
