// Well-formed UTF-8, as the writers of feeds and of the export need it: they
// replace what is not, so that what they write always parses.
#pragma once

#include <cstddef>
#include <string_view>

namespace handler {

// The length of the well-formed UTF-8 sequence of more than one byte at
// text[i], or 0. Follows the Unicode table of well-formed sequences, so
// overlong forms, surrogates and values past U+10FFFF are all rejected.
[[nodiscard]] inline std::size_t MultiByteSequenceLength(std::string_view text, std::size_t i) {
    auto at = [&](std::size_t k) -> unsigned char {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    auto in = [](unsigned char b, unsigned char lo, unsigned char hi) {
        return b >= lo && b <= hi;
    };
    auto cont = [&](unsigned char b) {
        return in(b, 0x80, 0xBF);
    };
    const unsigned char b0 = at(0);
    if (in(b0, 0xC2, 0xDF)) {
        return cont(at(1)) ? 2 : 0;
    }
    if (in(b0, 0xE0, 0xEF)) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return in(at(1), lo, hi) && cont(at(2)) ? 3 : 0;
    }
    if (in(b0, 0xF0, 0xF4)) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return in(at(1), lo, hi) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    }
    return 0;
}

} // namespace handler
