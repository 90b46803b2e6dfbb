// The feed's XML writer: layout, escaping, and replacement of what XML can't carry.
#include "handler/xml.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace std::string_view_literals;
using handler::AppendEscaped;
using handler::XMLAttr;
using handler::XMLWriter;

// The UTF-8 encoding of U+FFFD, three bytes long, so replacing one bad byte lengthens the text by
// two.
const std::string kFFFD = "\xEF\xBF\xBD";

// Starts each call from an empty string, so the tables compare only what the escaper wrote. That
// existing content is kept is checked separately in AppendsToWhatIsThere.
std::string escaped(std::string_view text) {
    std::string out;
    AppendEscaped(out, text);
    return out;
}

// The expected text is an owning string because many rows build it by joining kFFFD with literals;
// a view of such a temporary would dangle. The input can be a view because the rows pass literals.
struct EscapeCase {
    std::string_view input;
    std::string expected;
    const char* why;
};

TEST(RssXmlEscape, Table) {
    const EscapeCase cases[] = {
        {"", "", "empty text stays empty"},
        {"plain text 123", "plain text 123", "plain ASCII is copied"},
        {"&", "&amp;", "ampersand"},
        {"<", "&lt;", "less-than"},
        {">", "&gt;", "greater-than"},
        {"\"", "&#34;", "double quote, safe inside attribute values"},
        {"'", "&#39;", "apostrophe"},
        {"\t", "&#x9;", "tab survives attribute-value normalisation"},
        {"\n", "&#xA;", "line feed survives attribute-value normalisation"},
        {"\r", "&#xD;", "carriage return is not folded into a line feed by parsers"},
        {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f", "runs between escapes are kept"},
        {"Tom & Jerry's \"Show\"\r\n",
         "Tom &amp; Jerry&#39;s &#34;Show&#34;&#xD;&#xA;",
         "mixed text"},
        {"&amp;", "&amp;amp;", "existing references are text, escaped again"},
        {"\x7F", "\x7F", "DEL is an XML character"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escaped(c.input), c.expected) << c.why;
    }
}

// Guards against over-replacement: these sequences sit at the edges of the allowed ranges, so an
// off-by-one in a range check would turn one of them into U+FFFD.
TEST(RssXmlEscape, ValidUtf8IsKept) {
    const std::string_view cases[] = {
        "caf\xC3\xA9",                  // two-byte
        "\xE6\x97\xA5\xE6\x9C\xAC",     // three-byte
        "\xF0\x9F\x8E\x99\xEF\xB8\x8F", // four-byte emoji and a variation selector
        "\xC2\x85",                     // U+0085 is allowed in XML 1.0
        "\xEE\x80\x80",                 // U+E000, first code point after the surrogates
        "\xEF\xBF\xBD",                 // U+FFFD itself
        "\xF4\x8F\xBF\xBF",             // U+10FFFF, the last code point
        "\xED\x9F\xBF",                 // U+D7FF, just below the surrogates
    };
    for (std::string_view text : cases) {
        EXPECT_EQ(escaped(text), std::string(text));
    }
}

TEST(RssXmlEscape, WhatXmlCannotCarryBecomesReplacementCharacter) {
    // Two rules apply. A well-formed sequence for a forbidden code point gives one replacement, as
    // with the three bytes of U+FFFE, while a malformed sequence gives one per byte, as with the
    // two bytes of an overlong NUL. The sv suffix keeps the length of the literal, without which
    // the NUL row would end after "a". The literal before "A" is split because A is a hex digit
    // and would be read as part of the \x82 escape.
    const EscapeCase cases[] = {
        {"a\0b"sv, "a" + kFFFD + "b", "NUL is never allowed"},
        {"\x01\x08\x0B\x0C\x1F"sv, kFFFD + kFFFD + kFFFD + kFFFD + kFFFD, "C0 controls"},
        {"\xEF\xBF\xBE"sv, kFFFD, "U+FFFE, one replacement for the code point"},
        {"\xEF\xBF\xBF"sv, kFFFD, "U+FFFF"},
        {"\xFF"sv, kFFFD, "byte that never occurs in UTF-8"},
        {"\x80"sv, kFFFD, "lone continuation byte"},
        {"\xC3"sv, kFFFD, "truncated at the end of the text"},
        {"\xE2\x82"sv, kFFFD + kFFFD, "truncated three-byte sequence: each byte replaced"},
        {"\xE2\x82"
         "A"sv,
         kFFFD + kFFFD + "A",
         "the byte after a broken sequence is kept"},
        {"\xF0\x9F\x98"sv, kFFFD + kFFFD + kFFFD, "truncated four-byte sequence"},
        {"\xC0\x80"sv, kFFFD + kFFFD, "overlong NUL must not sneak through"},
        {"\xE0\x80\xAF"sv, kFFFD + kFFFD + kFFFD, "overlong slash"},
        {"\xED\xA0\x80"sv, kFFFD + kFFFD + kFFFD, "UTF-8 encoded surrogate"},
        {"\xF4\x90\x80\x80"sv, kFFFD + kFFFD + kFFFD + kFFFD, "beyond U+10FFFF"},
        {"\xF5\x80\x80\x80"sv, kFFFD + kFFFD + kFFFD + kFFFD, "lead byte beyond the range"},
        {"ok\xC3(&"sv, "ok" + kFFFD + "(&amp;", "invalid byte between plain and escaped text"},
    };
    for (const EscapeCase& c : cases) {
        EXPECT_EQ(escaped(c.input), c.expected) << c.why;
    }
}

TEST(RssXmlEscape, EveryPositionInLongAndShortTexts) {
    // Plain runs are skipped in blocks; a special byte must be found wherever
    // it sits: inside a block, in the tail, or in a text shorter than a block.
    const std::pair<std::string, std::string> specials[] = {
        {"&", "&amp;"}, {"\x01", kFFFD}, {"\xFF", kFFFD}, {"\xC3\xA9", "\xC3\xA9"}};
    // The four specials cover an escaped character, a forbidden control, an invalid byte and a
    // valid two-byte sequence that must pass through unchanged.
    for (const auto& [special, replacement] : specials) {
        for (std::size_t length = 1; length <= 48; ++length) {
            for (std::size_t pos = 0; pos < length; ++pos) {
                std::string input(length, 'x');
                // One 'x' is swapped for the special, so with the two-byte sequence the input is
                // one byte longer than the length shown on failure.
                input.replace(pos, 1, special);
                std::string expected(length, 'x');
                expected.replace(pos, 1, replacement);
                // ASSERT stops at the first mismatch; with 1176 length and position pairs per
                // special, a broken block scan would otherwise flood the log.
                ASSERT_EQ(escaped(input), expected) << "length " << length << " pos " << pos;
            }
        }
    }
}

TEST(RssXmlEscape, AppendsToWhatIsThere) {
    std::string out = "<a>";
    AppendEscaped(out, "1 < 2");
    EXPECT_EQ(out, "<a>1 &lt; 2");
}

// Strictly decodes UTF-8 and checks that every code point is an XML 1.0
// character that may stand raw in an attribute value, and that every '&'
// starts one of the references the escaper writes.
bool isSafeXmlText(std::string_view s) {
    const std::string_view references[] = {
        "&amp;", "&lt;", "&gt;", "&#34;", "&#39;", "&#x9;", "&#xA;", "&#xD;"};
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b == '&') {
            bool known = false;
            for (std::string_view ref : references) {
                // The order of the table does not matter: each reference ends in its only
                // semicolon, so none is a prefix of another.
                if (s.substr(i).starts_with(ref)) {
                    i += ref.size();
                    known = true;
                    break;
                }
            }
            if (!known) {
                return false;
            }
            continue;
        }
        // The lead byte gives the sequence length and the top bits of the code point. For C3 A9,
        // C3 & E0 is C0, so the length is 2 and the code point starts as 3.
        std::uint32_t cp = 0;
        std::size_t len = 0;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            // Reached by a continuation byte in lead position (80 to BF) and by F8 to FF, which
            // match none of the lead patterns.
            return false;
        }
        // Must come before the loop below, which reads up to s[i + len - 1].
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: for C3 A9, 3 shifted left by six is C0, and
            // with 29 from A9 that gives E9.
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by sequence length, so entry 0 is only a filler. A smaller value means an
        // overlong form: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
        const std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len]) {
            return false;
        }
        // Tab, LF and CR are left out of the range on purpose: raw, they would
        // not survive in attribute values.
        const bool xml_char = (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
                              (cp >= 0x10000 && cp <= 0x10FFFF);
        // '&' is not listed because the branch at the top of the loop has already consumed or
        // rejected it.
        const bool needs_reference = cp == '<' || cp == '>' || cp == '"' || cp == '\'';
        if (!xml_char || needs_reference) {
            return false;
        }
        i += len;
    }
    return true;
}

TEST(RssXmlEscape, RandomBytesAlwaysGiveSafeText) {
    // The fixed seed repeats the same inputs on every run with a given standard library, so the
    // round number in a failure message is enough to find the input again.
    std::mt19937 rng(20260708);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 5000; ++round) {
        std::string input(static_cast<std::size_t>(length(rng)), '\0');
        for (char& c : input) {
            c = static_cast<char>(byte(rng));
        }
        const std::string out = escaped(input);
        // Checks only that the output is well formed, not that it matches the input; dropped text
        // would pass here, and the tables above are what catch it.
        ASSERT_TRUE(isSafeXmlText(out)) << "round " << round;
    }
}

// Pins the layout rules together: each element starts on a new line, an element with no child
// elements closes on the line it opened, empty elements get a separate end tag instead of the
// short form, and no newline follows the root.
TEST(RssXmlWriter, LayoutOfNestedDocument) {
    std::string out;
    XMLWriter xml(out);
    xml.Declaration();
    const XMLAttr root_attrs[] = {{"version", "2.0"}, {"xmlns:x", "urn:x"}};
    xml.StartElement("root", root_attrs);
    xml.TextElement("title", "A & B");
    xml.StartElement("group");
    xml.TextElement("empty", "");
    const XMLAttr href[] = {{"href", "http://h/?a=1&b=\"2\""}};
    xml.EmptyElement("x:image", href);
    xml.EmptyElement("bare");
    xml.EndElement("group");
    xml.StartElement("childless");
    xml.EndElement("childless");
    xml.EndElement("root");

    EXPECT_EQ(out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<root version=\"2.0\" xmlns:x=\"urn:x\">\n"
              "  <title>A &amp; B</title>\n"
              "  <group>\n"
              "    <empty></empty>\n"
              "    <x:image href=\"http://h/?a=1&amp;b=&#34;2&#34;\"></x:image>\n"
              "    <bare></bare>\n"
              "  </group>\n"
              "  <childless></childless>\n"
              "</root>");
}

TEST(RssXmlWriter, DeepNestingKeepsTwoSpacesPerLevel) {
    std::string out;
    XMLWriter xml(out);
    std::string expected;
    // Puts the newline before each line except the first, so the expected text, like the writer's,
    // ends without one.
    const auto line = [&](int level, std::string_view tag) {
        if (!expected.empty()) {
            expected.push_back('\n');
        }
        expected.append(2 * static_cast<std::size_t>(level), ' ');
        expected.append(tag);
    };
    constexpr int kDepth = 24;
    for (int level = 0; level < kDepth; ++level) {
        xml.StartElement("e");
        line(level, "<e>");
    }
    xml.TextElement("t", "x");
    // The leaf sits inside all 24 open elements and so gets 48 spaces.
    line(kDepth, "<t>x</t>");
    // The counter has to be signed, since the loop ends when it reaches -1.
    for (int level = kDepth - 1; level >= 0; --level) {
        xml.EndElement("e");
        line(level, "</e>");
    }
    EXPECT_EQ(out, expected);
}

TEST(RssXmlWriter, TextWithLineBreaksStaysOnOneLine) {
    std::string out;
    XMLWriter xml(out);
    xml.StartElement("a");
    // The breaks must come out as references; written raw, they would add lines to the indented
    // layout.
    xml.TextElement("description", "line one\nline two\r\n");
    xml.EndElement("a");
    EXPECT_EQ(out, "<a>\n  <description>line one&#xA;line two&#xD;&#xA;</description>\n</a>");
}

TEST(RssXmlWriter, AttributeValuesAreSanitisedLikeText) {
    std::string out;
    XMLWriter xml(out);
    // The control and the invalid byte each become one U+FFFD, while the tab, which XML allows, is
    // kept as a reference.
    const XMLAttr attrs[] = {{"url", "a\x01\xFF\tb"sv}};
    xml.EmptyElement("e", attrs);
    EXPECT_EQ(out, "<e url=\"a" + kFFFD + kFFFD + "&#x9;b\"></e>");
}

// Markup in CDATA is taken as it stands; what would end the section early or
// is no XML character must still give a well-formed document.
TEST(RssXmlWriter, CDataKeepsMarkupAndStaysWellFormed) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string expected;
    };

    // References are not recognised inside CDATA, so "]]>" cannot be escaped and is divided
    // between two sections. "x]]>y" becomes one section holding "x]]" and another holding ">y",
    // which a parser joins back into the original text. For the same reason "&amp;" and the line
    // feed stay raw in the first row.
    const Case cases[] = {
        {"markup as it stands", "<p>a &amp; b</p>\n", "<e><![CDATA[<p>a &amp; b</p>\n]]></e>"},
        {"an end marker is split", "x]]>y", "<e><![CDATA[x]]]]><![CDATA[>y]]></e>"},
        {"two end markers", "]]>]]>", "<e><![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]></e>"},
        {"forbidden characters", "a\x01\xFF", "<e><![CDATA[a" + kFFFD + kFFFD + "]]></e>"},
    };
    for (const Case& c : cases) {
        std::string out;
        XMLWriter xml(out);
        xml.CDataElement("e", c.text);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

} // namespace
