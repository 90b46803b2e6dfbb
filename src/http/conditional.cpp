/*
 * Decides from a request's conditional headers whether an answer goes ahead, is replaced by 304 or
 * 412, or may honour a byte range, and builds the entity tags those headers are compared with.
 * Each header check yields a three-way result, so an absent condition stays distinct from a failed
 * one, and CheckPreconditions chains the checks so that tags take precedence over dates. Tag lists
 * and If-Range share one tag reader and one comparison. No state is kept between calls, and the
 * parsed tags are views into the caller's strings.
 */
#include "http/conditional.hpp"

#include "http/http_date.hpp"
#include "http/text.hpp"

namespace http {

namespace {

// Holds a view into the text it was read from, so it must not outlive that text.
struct EntityTag {
    std::string_view opaque; // with its quotes
    bool weak = false;
};

// The entity tag at the start of `text`, consuming it; nullopt when there is
// none well formed. An opaque tag may hold commas, so the list is read tag by
// tag rather than split.
std::optional<EntityTag> readTag(std::string_view& text) {
    EntityTag tag;
    if (text.starts_with("W/")) {
        tag.weak = true;
        // The prefix stays consumed even if the rest proves malformed, so callers must not go on
        // with the text after nullopt.
        text.remove_prefix(2);
    }
    if (!text.starts_with('"')) {
        return std::nullopt;
    }
    // Searching from 1 skips the opening quote. From W/"a,b", "c" this yields the weak tag "a,b",
    // quotes included, and leaves , "c" for the next call.
    std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    tag.opaque = text.substr(0, close + 1);
    text.remove_prefix(close + 1);
    return tag;
}

bool tagsMatch(const EntityTag& a, const EntityTag& b, ETagComparison comparison) {
    if (comparison == ETagComparison::kStrong && (a.weak || b.weak)) {
        return false;
    }
    return a.opaque == b.opaque;
}

// kNone means the condition does not apply, which lets a caller fall back to another header;
// kFalse means it applied and failed.
enum class Cond { kNone, kTrue, kFalse };

bool isGetOrHead(std::string_view method) {
    return method == "GET" || method == "HEAD";
}

Cond fromBool(bool value) {
    return value ? Cond::kTrue : Cond::kFalse;
}

Cond checkIfMatch(const Headers& headers, std::string_view etag) {
    if (!headers.has("If-Match")) {
        return Cond::kNone;
    }
    return fromBool(ETagListMatches(headers.get("If-Match"), etag, ETagComparison::kStrong));
}

Cond checkIfNoneMatch(const Headers& headers, std::string_view etag) {
    if (!headers.has("If-None-Match")) {
        return Cond::kNone;
    }
    // Negated because the condition holds when no listed tag matches.
    return fromBool(!ETagListMatches(headers.get("If-None-Match"), etag, ETagComparison::kWeak));
}

// Whether `mtime` is at or before the date in the field `name`; kNone when
// there is no such field, no readable date or no time to compare.
Cond notLaterThan(const Headers& headers,
                  std::string_view name,
                  std::optional<std::int64_t> mtime) {
    std::string_view value = headers.get(name);
    auto since = value.empty() || !mtime ? std::nullopt : ParseHTTPTime(value);
    if (!since) {
        return Cond::kNone;
    }
    return fromBool(*mtime <= *since);
}

Cond checkIfUnmodifiedSince(const Headers& headers, std::optional<std::int64_t> mtime) {
    return notLaterThan(headers, "If-Unmodified-Since", mtime);
}

Cond checkIfModifiedSince(std::string_view method,
                          const Headers& headers,
                          std::optional<std::int64_t> mtime) {
    if (!isGetOrHead(method)) {
        return Cond::kNone;
    }
    // The sense is inverted: an mtime at or before the date means not modified, so the condition
    // fails. With both at 1000, 1000 <= 1000 gives kTrue here and kFalse to the caller.
    switch (notLaterThan(headers, "If-Modified-Since", mtime)) {
    case Cond::kTrue:
        return Cond::kFalse;
    case Cond::kFalse:
        return Cond::kTrue;
    case Cond::kNone:
        break;
    }
    return Cond::kNone;
}

// An entity tag must match strongly; a date must equal the Last-Modified we
// send exactly, or the client's partial copy may be stale.
Cond checkIfRange(const Headers& headers,
                  std::optional<std::int64_t> mtime,
                  std::string_view etag) {
    std::string_view value = TrimSpace(headers.get("If-Range"));
    if (value.empty()) {
        return Cond::kNone;
    }
    if (value.starts_with('"') || value.starts_with("W/")) {
        std::string_view rest = value;
        auto tag = readTag(rest);
        std::string_view ours_text = etag;
        auto ours = readTag(ours_text);
        // If-Range takes a single tag, so leftover text fails it, as does a weak tag on either
        // side or an empty etag.
        return fromBool(tag && rest.empty() && ours &&
                        tagsMatch(*tag, *ours, ETagComparison::kStrong));
    }
    auto date = ParseHTTPTime(value);
    // An unreadable date or unknown mtime gives kFalse, not kNone, so the range is dropped and the
    // whole body is sent.
    return fromBool(mtime && date && *date == *mtime);
}

} // namespace

bool ETagListMatches(std::string_view header, std::string_view etag, ETagComparison comparison) {
    header = TrimSpace(header);
    if (header == "*") {
        return true;
    }
    std::string_view ours_text = etag;
    auto ours = readTag(ours_text);
    if (!ours) {
        return false;
    }
    while (true) {
        // Also skips empty list members, as in , ,"a".
        while (!header.empty() && (IsSpaceOrTab(header.front()) || header.front() == ',')) {
            header.remove_prefix(1);
        }
        if (header.empty()) {
            return false;
        }
        auto tag = readTag(header);
        // A malformed member ends the search: in "a", x, "b" the tag "a" can still match, but "b"
        // is never reached.
        if (!tag) {
            return false;
        }
        if (tagsMatch(*tag, *ours, comparison)) {
            return true;
        }
    }
}

namespace {

// "\"<first>-<second>\"" in hexadecimal, the first zero-padded to `first_digits`.
std::string hexTag(std::uint64_t first, std::size_t first_digits, std::uint64_t second) {
    std::string tag = "\"";
    AppendNumber(tag, first, 16, first_digits);
    tag += '-';
    AppendNumber(tag, second, 16);
    tag += '"';
    return tag;
}

} // namespace

std::string FileETag(std::uint64_t size, std::int64_t mtime_ns) {
    // For example, mtime_ns 16 and size 512 give "10-200".
    return hexTag(static_cast<std::uint64_t>(mtime_ns), 1, size);
}

std::string ContentETag(std::string_view bytes) {
    // FNV-1a: the tag only has to change when the bytes do.
    std::uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        // The unsigned byte keeps values from 0x80 up from sign-extending into the high bits; the
        // product wraps modulo 2^64.
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hexTag(hash, 16, bytes.size());
}

PreconditionResult CheckPreconditions(std::string_view method,
                                      const Headers& headers,
                                      std::optional<std::int64_t> mtime,
                                      std::string_view etag) {
    Cond cond = checkIfMatch(headers, etag);
    // If-Unmodified-Since counts only without If-Match, even when the tag matched.
    if (cond == Cond::kNone) {
        cond = checkIfUnmodifiedSince(headers, mtime);
    }
    if (cond == Cond::kFalse) {
        return {Precondition::kPreconditionFailed, {}};
    }
    switch (checkIfNoneMatch(headers, etag)) {
    case Cond::kFalse:
        return {isGetOrHead(method) ? Precondition::kNotModified
                                    : Precondition::kPreconditionFailed,
                {}};
    case Cond::kNone:
        // Reached only without If-None-Match; a tag that differs therefore sends the full answer
        // even if the date says unmodified.
        if (checkIfModifiedSince(method, headers, mtime) == Cond::kFalse) {
            return {Precondition::kNotModified, {}};
        }
        break;
    case Cond::kTrue:
        break;
    }
    std::string_view range = headers.get("Range");
    // If-Range matters only alongside a Range, and its failure drops the range without failing the
    // request.
    if (!isGetOrHead(method) || range.empty() ||
        checkIfRange(headers, mtime, etag) == Cond::kFalse) {
        return {Precondition::kProceed, {}};
    }
    return {Precondition::kProceed, range};
}

bool NotModifiedSince(std::string_view method,
                      const Headers& headers,
                      std::optional<std::int64_t> mtime) {
    return checkIfModifiedSince(method, headers, mtime) == Cond::kFalse;
}

} // namespace http
