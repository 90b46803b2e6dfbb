// HTTP dates in any of the three forms. A date that reads must read back as
// the same instant once written in the preferred form, which has room for
// four-digit years only. A decimal input is also written as a file time,
// since a file's time can be anything a file system holds.
#include "input.hpp"

#include "http/http_date.hpp"

#include <charconv>
#include <cstdint>

namespace {

// 10000-01-01 00:00:00 UTC: the leap second at the end of 9999 reaches it.
constexpr std::int64_t kYear10000 = 253402300800;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    std::int64_t file_time = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), file_time).ec == std::errc{}) {
        fuzz::Check(!http::FormatHTTPTime(file_time).empty(), "a file time with no date");
    }
    const auto seconds = http::ParseHTTPTime(text);
    if (!seconds || *seconds >= kYear10000) {
        return 0;
    }
    const std::string written = http::FormatHTTPTime(*seconds);
    fuzz::Check(http::ParseHTTPTime(written) == seconds, "a written date reads differently");
    return 0;
}
