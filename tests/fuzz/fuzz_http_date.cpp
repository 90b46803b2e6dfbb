// HTTP dates in any of the three forms. A date that reads must read back as
// the same instant once written in the preferred form.
#include "input.hpp"

#include "http/range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto seconds = http::ParseHTTPTime(fuzz::Text(data, size));
    if (!seconds) {
        return 0;
    }
    const std::string written = http::FormatHTTPTime(*seconds);
    fuzz::Check(http::ParseHTTPTime(written) == seconds, "a written date reads differently");
    return 0;
}
