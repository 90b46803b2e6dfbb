/*
 * Turns URL-encoded text into ordered key/value pairs, then looks them up by exact name. Pairs are
 * cut apart first and each half decoded afterwards, so an escaped "%26" or "%3D" ends up as data,
 * not as a separator.
 */
#include "http/form.hpp"

#include "http/text.hpp"

namespace http {

namespace {

// A broken escape such as "%zz" or a trailing "%" stays as written: losing a
// whole form over one stray percent sign would be worse than a literal '%'.
std::string decodeComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
            continue;
        }
        // Both digits must lie inside the text: "%41" (size 3, i = 0) passes and gives "A", while
        // "%4" falls through and is copied literally.
        if (c == '%' && i + 2 < text.size()) {
            int high = HexValue(text[i + 1]);
            int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

FormValues ParseUrlEncoded(std::string_view text) {
    FormValues values;
    while (!text.empty()) {
        std::size_t amp = text.find('&');
        std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        // Skips the empty pieces that "a=1&&b=2" or a leading "&" leaves.
        if (pair.empty()) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c", and a bare "a" gets an empty
        // value.
        std::size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        values.emplace_back(decodeComponent(key), decodeComponent(value));
    }
    return values;
}

const std::string* FindValue(const FormValues& values, std::string_view name) {
    for (const auto& [key, value] : values) {
        if (key == name) {
            return &value;
        }
    }
    return nullptr;
}

} // namespace http
