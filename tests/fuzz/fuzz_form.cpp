// URL-encoded forms: the input is a body or query string. The body read
// through a request (handed over a few bytes at a time) must give the same
// values as the parser reading it whole, and every pair written back in
// URL-encoded form must read as itself.
#include "input.hpp"

#include "http/form.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"

#include <string>

namespace {

std::string encode(std::string_view text) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        } else {
            out += {'%', kHex[b >> 4], kHex[b & 0xF]};
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    const http::FormValues values = http::ParseUrlEncoded(text);

    std::string written;
    for (const auto& [key, value] : values) {
        if (!written.empty()) {
            written.push_back('&');
        }
        written += encode(key);
        written.push_back('=');
        written += encode(value);
    }
    fuzz::Check(http::ParseUrlEncoded(written) == values, "a form written back reads differently");

    http::StringBody body{std::string(text), 7};
    http::Request r;
    r.method = "POST";
    r.headers.add("Content-Type", "application/x-www-form-urlencoded");
    r.body = &body;
    for (const auto& [key, value] : values) {
        fuzz::Check(r.form_value(key) == *http::FindValue(values, key),
                    "the body read by a request differs from the parsed form");
    }
    return 0;
}
