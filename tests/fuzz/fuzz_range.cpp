// Byte ranges and conditional requests: the first line is the size of the
// file, each further line a request header field "Name: value" (Range,
// If-Range, If-Modified-Since, ...). Every range must lie inside the file.
#include "input.hpp"

#include "http/headers.hpp"
#include "http/range.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

// Sun, 06 Nov 1994 08:49:37 GMT: the file's modification time.
constexpr std::int64_t kModified = 784111777;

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
        std::string_view value = line.substr(colon + 1);
        if (value.starts_with(' ')) {
            value.remove_prefix(1);
        }
        headers.add(line.substr(0, colon), value);
    }
    return headers;
}

void checkRanges(std::string_view header, std::uint64_t size) {
    auto ranges = http::ParseRange(header, size);
    if (!ranges) {
        (void)http::RangeErrorText(ranges.error());
        return;
    }
    for (const http::ByteRange& range : *ranges) {
        fuzz::Check(range.length > 0, "an empty range");
        fuzz::Check(range.start < size && range.length <= size - range.start,
                    "a range beyond the end of the file");
        fuzz::Check(!http::ContentRange(range, size).empty(), "no Content-Range");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::Text(data, size);
    const std::uint64_t file_size = sizeOf(fuzz::TakeLine(input));
    const http::Headers headers = headersOf(input);
    for (std::string_view method : {"GET", "HEAD", "POST"}) {
        for (std::optional<std::int64_t> mtime : {std::optional<std::int64_t>(kModified),
                                                  std::optional<std::int64_t>()}) {
            const http::PreconditionResult result =
                http::CheckPreconditions(method, headers, mtime);
            (void)http::NotModifiedSince(method, headers, mtime);
            if (result.outcome == http::Precondition::kProceed && !result.range.empty()) {
                checkRanges(result.range, file_size);
            }
        }
    }
    checkRanges(headers.get("Range"), file_size);
    return 0;
}
