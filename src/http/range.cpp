/*
 * Turns a Range header into the pieces of a file to send. ParseRange splits the list at commas and
 * resolves each item to a start and a length of at least 1 within the file; SelectRanges then
 * merges them and decides whether sending parts is worth it. An empty list means the whole file in
 * both results, while an error is kept for headers that cannot be read or satisfied.
 */
#include "http/range.hpp"

#include "http/text.hpp"

#include <algorithm>
#include <charconv>

namespace http {

namespace {

constexpr std::string_view kBytesUnit = "bytes=";

// Digits only: a sign or anything else makes the range unreadable.
std::optional<std::uint64_t> parseCount(std::string_view s) {
    if (s.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Trailing text and numbers beyond 64 bits both end here, so an oversized end makes the range
    // invalid instead of being clipped.
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

enum class RangeKind { kRange, kNoOverlap, kInvalid };

// One "a-b", "a-" or "-n" against `size`.
RangeKind parseOneRange(std::string_view text, std::uint64_t size, ByteRange& out) {
    auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        return RangeKind::kInvalid;
    }
    std::string_view first = TrimSpace(text.substr(0, dash));
    std::string_view last = TrimSpace(text.substr(dash + 1));
    if (first.empty()) {
        auto suffix = parseCount(last);
        if (!suffix) {
            return RangeKind::kInvalid;
        }
        // A zero-length suffix selects nothing; it can never be satisfied.
        if (*suffix == 0 || size == 0) {
            return RangeKind::kNoOverlap;
        }
        // With size 1000, "-5" gives start 995 and length 5, while "-2000" is cut to the whole
        // file.
        std::uint64_t n = *suffix < size ? *suffix : size;
        out = {size - n, n};
        return RangeKind::kRange;
    }
    auto start = parseCount(first);
    if (!start) {
        return RangeKind::kInvalid;
    }
    if (last.empty()) {
        if (*start >= size) {
            return RangeKind::kNoOverlap;
        }
        out = {*start, size - *start};
        return RangeKind::kRange;
    }
    auto end = parseCount(last);
    // Tested before the size, so "2000-1500" is invalid even for a 1000-byte file, not merely
    // without overlap.
    if (!end || *end < *start) {
        return RangeKind::kInvalid;
    }
    if (*start >= size) {
        return RangeKind::kNoOverlap;
    }
    // The header's end is inclusive: with size 1000, "900-1999" is clipped to 999 and gives length
    // 100. `size - 1` cannot wrap, since start < size holds here.
    std::uint64_t clipped = *end < size ? *end : size - 1;
    out = {*start, clipped - *start + 1};
    return RangeKind::kRange;
}

} // namespace

std::string_view RangeErrorText(RangeError error) {
    return error == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range";
}

std::expected<std::vector<ByteRange>, RangeError> ParseRange(std::string_view header,
                                                             std::uint64_t size) {
    std::vector<ByteRange> ranges;
    if (header.empty()) {
        return ranges;
    }
    if (!StartsWithIgnoreCase(header, kBytesUnit)) {
        return std::unexpected(RangeError::kInvalid);
    }
    std::string_view rest = header.substr(kBytesUnit.size());
    bool no_overlap = false;
    while (true) {
        auto comma = rest.find(',');
        std::string_view item = TrimSpace(rest.substr(0, comma));
        if (!item.empty()) {
            ByteRange range;
            switch (parseOneRange(item, size, range)) {
            case RangeKind::kRange:
                ranges.push_back(range);
                break;
            case RangeKind::kNoOverlap:
                // Only remembered, because one usable range is enough: "bytes=0-9,5000-" on 1000
                // bytes yields just the first. An invalid item rejects the whole header at once.
                no_overlap = true;
                break;
            case RangeKind::kInvalid:
                return std::unexpected(RangeError::kInvalid);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (no_overlap && ranges.empty()) {
        return std::unexpected(RangeError::kNoOverlap);
    }
    return ranges;
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
    std::string text = "bytes ";
    AppendNumber(text, range.start);
    text += '-';
    // The last position is inclusive, so the length must be at least 1; a zero length at start 0
    // would wrap.
    AppendNumber(text, range.start + range.length - 1);
    text += '/';
    AppendNumber(text, size);
    return text;
}

std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges) {
    std::ranges::sort(ranges, {}, &ByteRange::start);
    std::vector<ByteRange> merged;
    for (const ByteRange& range : ranges) {
        // Sorting makes the last merged range the only candidate to join. Touching ranges join
        // too: {0, 100} and {100, 50} become {0, 150}. The max keeps a range that lies inside the
        // last one from shortening it.
        if (!merged.empty() && range.start <= merged.back().start + merged.back().length) {
            ByteRange& last = merged.back();
            std::uint64_t end = std::max(last.start + last.length, range.start + range.length);
            last.length = end - last.start;
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

std::vector<ByteRange>
SelectRanges(std::vector<ByteRange> ranges, std::uint64_t size, std::size_t part_overhead) {
    std::vector<ByteRange> merged = MergeRanges(std::move(ranges));
    if (merged.size() <= 1) {
        return merged;
    }
    if (merged.size() > kMaxRangeParts) {
        return {};
    }
    std::uint64_t content = 0;
    std::uint64_t framing = 0;
    for (const ByteRange& range : merged) {
        content += range.length;
        framing += part_overhead + ContentRange(range, size).size();
    }
    // Bytes 0 and 999 of a 1000-byte file with an overhead of 100 need 232 bytes of framing for 2
    // of content, so the whole file is chosen. Merged ranges don't overlap, which keeps content
    // within the file's size and framing plus content within twice that.
    if (framing > content) {
        return {};
    }
    return merged;
}

} // namespace http
