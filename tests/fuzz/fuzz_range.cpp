// Byte ranges and conditional requests: the first line is the size of the
// file, each further line a request header field "Name: value" (Range,
// If-Range, If-None-Match, If-Modified-Since, ...). Every range lies inside
// the file, merged ranges neither overlap nor touch, and the ranges chosen
// for an answer never make it much larger than the file.
#include "input.hpp"

#include "http/conditional.hpp"
#include "http/headers.hpp"
#include "http/range.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT: the file's modification time.
constexpr std::int64_t kModified = 784111777;
// Handed to SelectRanges as the cost of a part and counted again in checkRanges, so that both
// reckon with the same figure.
constexpr std::size_t kPartOverhead = 100;

// from_chars leaves size untouched when it fails, so a line that is empty, doesn't start with a
// digit or overflows means 1000 bytes. Trailing text is ignored: "12abc" gives 12.
std::uint64_t sizeOf(std::string_view line) {
    std::uint64_t size = 1000;
    std::from_chars(line.data(), line.data() + line.size(), size);
    return size;
}

http::Headers headersOf(std::string_view input) {
    http::Headers headers;
    while (!input.empty()) {
        const std::string_view line = fuzz::TakeLine(input);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        // Drops one space at most, so "Range: bytes=0-4" gives "bytes=0-4" while further spaces
        // stay in the value.
        std::string_view value = line.substr(colon + 1);
        if (value.starts_with(' ')) {
            value.remove_prefix(1);
        }
        headers.add(line.substr(0, colon), value);
    }
    return headers;
}

void checkInside(const std::vector<http::ByteRange>& ranges, std::uint64_t size) {
    for (const http::ByteRange& range : ranges) {
        fuzz::Check(range.length > 0, "an empty range");
        // Compared by subtraction because start + length could wrap around; testing start < size
        // first keeps the subtraction from doing so. With size 10 and start 8, length 2 passes and
        // 3 fails.
        fuzz::Check(range.start < size && range.length <= size - range.start,
                    "a range beyond the end of the file");
    }
}

void checkMerged(const std::vector<http::ByteRange>& merged, std::uint64_t size) {
    checkInside(merged, size);
    // Strictly less, so a gap of at least one byte is required: after start 0 and length 5, a next
    // start of 5 touches and fails, while 6 passes.
    for (std::size_t i = 1; i < merged.size(); ++i) {
        fuzz::Check(merged[i - 1].start + merged[i - 1].length < merged[i].start,
                    "merged ranges overlap, touch or are out of order");
    }
}

void checkRanges(std::string_view header, std::uint64_t size) {
    auto ranges = http::ParseRange(header, size);
    if (!ranges) {
        (void)http::RangeErrorText(ranges.error());
        return;
    }
    checkInside(*ranges, size);
    checkMerged(http::MergeRanges(*ranges), size);

    const std::vector<http::ByteRange> chosen = http::SelectRanges(*ranges, size, kPartOverhead);
    checkMerged(chosen, size);
    fuzz::Check(chosen.size() <= http::kMaxRangeParts, "too many parts in one answer");
    std::uint64_t content = 0;
    std::uint64_t framing = 0;
    for (const http::ByteRange& range : chosen) {
        content += range.length;
        framing += kPartOverhead + http::ContentRange(range, size).size();
    }
    fuzz::Check(content <= size, "parts hold more than the file");
    // A single range is exempt, since even a one-byte request has to be answered. Two ranges of 50
    // bytes would fail: 100 bytes of content against more than 200 of framing.
    fuzz::Check(chosen.size() <= 1 || framing <= content, "an answer mostly made of part headers");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::Text(data, size);
    const std::uint64_t file_size = sizeOf(fuzz::TakeLine(input));
    const http::Headers headers = headersOf(input);
    // The time is scaled from seconds to nanoseconds, about 7.8e17, which still fits in 64 signed
    // bits.
    const std::string etag = http::FileETag(file_size, kModified * 1'000'000'000);
    // Tries each method with and without a modification time and an entity tag, twelve
    // combinations in all, so the header fields also meet a file that lacks either.
    for (std::string_view method : {"GET", "HEAD", "POST"}) {
        for (std::optional<std::int64_t> mtime : {std::optional<std::int64_t>(kModified),
                                                  std::optional<std::int64_t>()}) {
            for (std::string_view tag : {std::string_view(etag), std::string_view()}) {
                const http::PreconditionResult result =
                    http::CheckPreconditions(method, headers, mtime, tag);
                if (result.outcome == http::Precondition::kProceed && !result.range.empty()) {
                    checkRanges(result.range, file_size);
                }
            }
            (void)http::NotModifiedSince(method, headers, mtime);
        }
    }
    // Checked once more without the preconditions, so the range code is reached even when none of
    // the combinations above proceeds with a range.
    checkRanges(headers.get("Range"), file_size);
    return 0;
}
