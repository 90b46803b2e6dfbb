#include "handler/xml.hpp"

#include "handler/utf8.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace handler {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

enum ByteClass : std::uint8_t {
    kPlain,     // copied as is
    kEscape,    // an ASCII character with a character reference
    kForbidden, // a C0 control XML 1.0 does not allow
    kMultiByte, // starts (or wrongly continues) a multi-byte sequence
};

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (int b = 0; b < 256; ++b) {
        if (b >= 0x80) {
            classes[b] = kMultiByte;
        } else if (b < 0x20) {
            classes[b] = (b == '\t' || b == '\n' || b == '\r') ? kEscape : kForbidden;
        } else if (b == '&' || b == '<' || b == '>' || b == '"' || b == '\'') {
            classes[b] = kEscape;
        } else {
            classes[b] = kPlain;
        }
    }
    return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

std::string_view reference(char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&#34;";
    case '\'':
        return "&#39;";
    case '\t':
        return "&#x9;";
    case '\n':
        return "&#xA;";
    default: // '\r', the only other byte classed kEscape
        return "&#xD;";
    }
}

// The length of the well-formed UTF-8 sequence at text[i] of a code point XML
// allows, or 0.
std::size_t allowedSequenceLength(std::string_view text, std::size_t i) {
    const std::size_t length = MultiByteSequenceLength(text, i);
    // U+FFFE and U+FFFF are well-formed UTF-8 but not XML characters.
    if (length == 3 && static_cast<unsigned char>(text[i]) == 0xEF &&
        static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
        return 0;
    }
    return length;
}

// A well-formed sequence of a forbidden code point is replaced as a whole;
// anything else invalid is replaced one byte at a time.
std::size_t wellFormedLength(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        static_cast<unsigned char>(text[i + 2]) >= 0xBE &&
        static_cast<unsigned char>(text[i + 2]) <= 0xBF) {
        return 3;
    }
    return 1;
}

// The index of the first byte from `i` on that is not plain ASCII text, or the
// size. Feeds are mostly plain text, so this scan is where the writer's time
// goes: sixteen bytes a step where SSE2 is there (every x86-64).
std::size_t skipPlain(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
#if defined(__SSE2__)
    const auto special_mask = [](const char* p) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare: C0 controls and every byte from 0x80 up are below a space.
        __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\'')));
        return static_cast<unsigned>(_mm_movemask_epi8(special));
    };
    for (; i + 16 <= n; i += 16) {
        if (const unsigned mask = special_mask(text.data() + i); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
        }
    }
    if (i < n && n >= 16) {
        // The tail: the last sixteen bytes again, minus those already scanned.
        const std::size_t last = n - 16;
        const unsigned mask = special_mask(text.data() + last) >> (i - last);
        return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
    }
#endif
    while (i < n && kByteClasses[static_cast<unsigned char>(text[i])] == kPlain) {
        ++i;
    }
    return i;
}

// Copies short pieces without a call: tag names, indentation and references
// are a few bytes each, and a feed has tens of thousands of them.
void copyShort(char* dst, const char* src, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n < 4) {
        for (std::size_t k = 0; k < n; ++k) {
            dst[k] = src[k];
        }
    } else {
        std::memcpy(dst, src, n);
    }
}

// Appends every part with one change of size.
void appendAll(std::string& out, std::initializer_list<std::string_view> parts) {
    std::size_t total = 0;
    for (std::string_view part : parts) {
        total += part.size();
    }
    const std::size_t at = out.size();
    const std::size_t length = at + total;
    // The new length is returned as computed here, not taken from the second
    // argument: g++ 12's library passes the grown capacity there.
    out.resize_and_overwrite(length, [&](char* buffer, std::size_t) {
        char* dst = buffer + at;
        for (std::string_view part : parts) {
            copyShort(dst, part.data(), part.size());
            dst += part.size();
        }
        return length;
    });
}

} // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    // Runs of bytes that need no work are copied with one append each.
    std::size_t run_start = 0;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while ((i = skipPlain(text, i)) < n) {
        const std::uint8_t cls = kByteClasses[static_cast<unsigned char>(text[i])];
        if (cls == kMultiByte) {
            if (const std::size_t len = allowedSequenceLength(text, i); len != 0) {
                i += len;
                continue;
            }
        }
        out.append(text.data() + run_start, i - run_start);
        if (cls == kEscape) {
            out.append(reference(text[i]));
            ++i;
        } else if (cls == kForbidden) {
            out.append(kReplacement);
            ++i;
        } else {
            out.append(kReplacement);
            i += wellFormedLength(text, i);
        }
        run_start = i;
    }
    out.append(text.data() + run_start, n - run_start);
}

std::string XMLCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t cls = kByteClasses[static_cast<unsigned char>(text[i])];
        if (cls == kPlain || cls == kEscape) {
            out.push_back(text[i++]);
        } else if (cls == kForbidden) {
            out.append(kReplacement);
            ++i;
        } else if (const std::size_t len = allowedSequenceLength(text, i); len != 0) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += wellFormedLength(text, i);
        }
    }
    return out;
}

void XMLWriter::Declaration() {
    out_.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
}

void XMLWriter::StartElement(std::string_view name, std::span<const XMLAttr> attrs) {
    openTag(name, attrs);
    ++depth_;
    open_has_children_ = false;
}

void XMLWriter::EndElement(std::string_view name) {
    if (depth_ > 0) {
        --depth_;
    }
    if (open_has_children_) {
        out_.append(lineStart());
    }
    closeTag(name);
    open_has_children_ = true;
}

void XMLWriter::TextElement(std::string_view name, std::string_view text) {
    appendAll(out_, {elementStart(), "<", name, ">"});
    AppendEscaped(out_, text);
    closeTag(name);
    open_has_children_ = true;
}

void XMLWriter::TextElement(std::string_view name,
                            std::span<const XMLAttr> attrs,
                            std::string_view text) {
    openTag(name, attrs);
    AppendEscaped(out_, text);
    closeTag(name);
    open_has_children_ = true;
}

void XMLWriter::CDataElement(std::string_view name, std::string_view text) {
    appendAll(out_, {elementStart(), "<", name, "><![CDATA["});
    const std::string clean = XMLCharacters(text);
    std::string_view rest = clean;
    for (std::size_t end = rest.find("]]>"); end != std::string_view::npos;
         end = rest.find("]]>")) {
        // "]]" closes this section, ">" opens the next one.
        appendAll(out_, {rest.substr(0, end + 2), "]]><![CDATA["});
        rest.remove_prefix(end + 2);
    }
    appendAll(out_, {rest, "]]>"});
    closeTag(name);
    open_has_children_ = true;
}

void XMLWriter::EmptyElement(std::string_view name, std::span<const XMLAttr> attrs) {
    openTag(name, attrs);
    closeTag(name);
    open_has_children_ = true;
}

void XMLWriter::openTag(std::string_view name, std::span<const XMLAttr> attrs) {
    appendAll(out_, {elementStart(), "<", name});
    for (const XMLAttr& attr : attrs) {
        appendAll(out_, {" ", attr.name, "=\""});
        AppendEscaped(out_, attr.value);
        out_.push_back('"');
    }
    out_.push_back('>');
}

void XMLWriter::closeTag(std::string_view name) {
    appendAll(out_, {"</", name, ">"});
}

std::string_view XMLWriter::elementStart() {
    // The root starts where the output stands (after the declaration's newline).
    return depth_ == 0 ? std::string_view{} : lineStart();
}

std::string_view XMLWriter::lineStart() {
    static constexpr std::string_view kShallow = "\n                                ";
    const std::size_t width = static_cast<std::size_t>(depth_) * 2;
    if (width < kShallow.size()) {
        return kShallow.substr(0, width + 1);
    }
    deep_line_start_.assign(1, '\n');
    deep_line_start_.append(width, ' ');
    return deep_line_start_;
}

} // namespace handler
