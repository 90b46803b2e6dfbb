// XML escaping of the feed writer: whatever bytes a podcaster's text holds,
// the escaped text is well-formed UTF-8 of XML 1.0 characters in which markup
// characters appear only as character references, inside text and attributes.
#include "input.hpp"

#include "handler/xml.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace {

// The Char range of XML 1.0. Its gaps shut out the other control characters below 0x20, the
// surrogates, 0xFFFE and 0xFFFF.
bool isXmlChar(std::uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The code point at text[i] and its length in bytes, or a length of 0 when the
// bytes there are no well-formed UTF-8 (overlong forms and surrogates included).
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    // A continuation byte (0x80 to 0xBF) cannot start a character, so it gets length 0, as do 0xF8
    // and above.
    const std::size_t n = b0 >= 0xF8 ? 0 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > text.size()) {
        return {0, 0};
    }
    // The shift keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    std::uint32_t c = b0 & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return {0, 0};
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Indexed by length; entries 0 and 1 are there only to align the rest, as those lengths have
    // returned by now. C0 80 decodes to 0, below 0x80, and is refused as overlong.
    constexpr std::array<std::uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[n] || (c >= 0xD800 && c <= 0xDFFF)) {
        return {0, 0};
    }
    return {c, n};
}

// Matches the whole reference, '&' and ';' included, against a closed list: another spelling such
// as "&quot;" aborts the run, so a new form in the escaper needs an entry here.
char unescape(std::string_view ref) {
    constexpr std::array<std::pair<std::string_view, char>, 8> kRefs = {{{"&amp;", '&'},
                                                                         {"&lt;", '<'},
                                                                         {"&gt;", '>'},
                                                                         {"&#34;", '"'},
                                                                         {"&#39;", '\''},
                                                                         {"&#x9;", '\t'},
                                                                         {"&#xA;", '\n'},
                                                                         {"&#xD;", '\r'}}};
    for (const auto& [name, c] : kRefs) {
        if (name == ref) {
            return c;
        }
    }
    fuzz::Check(false, "an unknown reference");
    // Check has aborted before this; the return only satisfies the function's type.
    return 0;
}

// Checks `escaped` and gives back the text it stands for.
std::string checkEscaped(std::string_view escaped) {
    std::string text;
    for (std::size_t i = 0; i < escaped.size();) {
        const auto [c, n] = decode(escaped, i);
        fuzz::Check(n > 0, "escaped text is not well-formed UTF-8");
        fuzz::Check(isXmlChar(c), "escaped text holds a character XML forbids");
        // '&' is absent from this list because it may stand as the start of a reference, which the
        // next step reads.
        fuzz::Check(c != '<' && c != '>' && c != '"' && c != '\'' && c != '\t' && c != '\n' &&
                        c != '\r',
                    "a markup or white-space character left unescaped");
        if (c == '&') {
            const std::size_t semicolon = escaped.find(';', i);
            fuzz::Check(semicolon != std::string_view::npos, "an unterminated reference");
            // In "a&lt;b", i is 1 and semicolon is 4, so ref is the four bytes "&lt;" and reading
            // resumes at 5.
            const std::string_view ref = escaped.substr(i, semicolon - i + 1);
            text.push_back(unescape(ref));
            i = semicolon + 1;
            continue;
        }
        text.append(escaped.substr(i, n));
        i += n;
    }
    return text;
}

// Tells which inputs must survive escaping unchanged; empty text counts as valid.
bool isValidText(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, n] = decode(text, i);
        if (n == 0 || !isXmlChar(c)) {
            return false;
        }
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::Text(data, size);
    std::string escaped;
    handler::AppendEscaped(escaped, text);
    const std::string unescaped = checkEscaped(escaped);
    // Only valid text must come back the same: bytes that XML forbids cannot appear in the escaped
    // form, so for them the checks in checkEscaped are all that is asked.
    fuzz::Check(!isValidText(text) || unescaped == text, "escaping changed valid text");

    std::string document;
    handler::XMLWriter writer(document);
    const std::array<handler::XMLAttr, 1> attrs = {{{"href", text}}};
    writer.StartElement("channel", attrs);
    writer.TextElement("title", text);
    writer.TextElement("guid", attrs, text);
    writer.EmptyElement("enclosure", attrs);
    writer.EndElement("channel");
    // Ties the writer to AppendEscaped: the same escaped bytes must appear at least once in the
    // document. Empty input passes trivially, since an empty string is found at 0.
    fuzz::Check(document.find(escaped) != std::string::npos, "the writer escapes differently");
    return 0;
}
