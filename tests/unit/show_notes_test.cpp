// Show notes typed as Markdown, made into HTML safe for pages and feeds.
#include "handler/show_notes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using handler::RenderShowNotes;

// Runs a table of Markdown inputs through RenderShowNotes and compares each result with the exact
// HTML expected of it. The rows cover formatting that must survive, plain addresses that turn into
// links by themselves, and input that must end up as mere text: raw HTML is escaped, and a link or
// image with an unacceptable target shrinks to its words. A new rule is pinned by adding a row,
// since one loop checks them all.
struct NotesCase {
    std::string_view name;
    // Built from a C string literal, so the view ends at the first NUL; a row with a NUL byte
    // inside would be cut short there.
    std::string_view markdown;
    // Compared whole, so attribute order, escapes and the newline after each block all count.
    std::string_view html;
};

TEST(ShowNotes, RendersMarkdownSafely) {
    // In the upper-case row the scheme is matched without regard to case while the href keeps what
    // was typed: JavaScript: is dropped, HTTPS: stays. In the row of forbidden bytes the letter
    // after \x01 must not be a hex digit, because a C++ hex escape takes every hex digit that
    // follows: "\x01a" would be the single byte 0x1A.
    const NotesCase cases[] = {
        {"emphasis",
         "Some *light* and **strong** words",
         "<p>Some <em>light</em> and <strong>strong</strong> words</p>\n"},
        {"plain text keeps its paragraphs", "One\n\nTwo", "<p>One</p>\n<p>Two</p>\n"},
        {"a link gets the rel of typed links",
         "[Our site](https://example.org/a?b=1&c=2)",
         "<p><a rel=\"nofollow ugc noopener\" href=\"https://example.org/a?b=1&amp;c=2\">Our "
         "site</a></p>\n"},
        {"mailto links survive",
         "[Write](mailto:ann@example.org)",
         "<p><a rel=\"nofollow ugc noopener\" href=\"mailto:ann@example.org\">Write</a></p>\n"},
        {"a bare address becomes a link",
         "See https://example.org/show today",
         "<p>See <a rel=\"nofollow ugc noopener\" href=\"https://example.org/show\">"
         "https://example.org/show</a> today</p>\n"},
        {"www. addresses become http links",
         "Visit www.example.org now",
         "<p>Visit <a rel=\"nofollow ugc noopener\" href=\"http://www.example.org\">"
         "www.example.org</a> now</p>\n"},
        {"an e-mail address becomes a mailto link",
         "Mail ann@example.org",
         "<p>Mail <a rel=\"nofollow ugc noopener\" href=\"mailto:ann@example.org\">"
         "ann@example.org</a></p>\n"},
        {"a table",
         "| Time | Topic |\n|---|:-:|\n| 0:00 | Intro |",
         "<table>\n<thead>\n<tr>\n<th>Time</th>\n<th align=\"center\">Topic</th>\n</tr>\n"
         "</thead>\n<tbody>\n<tr>\n<td>0:00</td>\n<td align=\"center\">Intro</td>\n</tr>\n"
         "</tbody>\n</table>\n"},
        // Raw HTML is the podcaster's text, never markup of the page.
        {"a script block is shown as text",
         "<script>alert(1)</script>",
         "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
        {"inline HTML is shown as text",
         "Hi <img src=x onerror=alert(1)> there",
         "<p>Hi &lt;img src=x onerror=alert(1)&gt; there</p>\n"},
        {"a javascript: link keeps only its text",
         "[click](javascript:alert(1))",
         "<p>click</p>\n"},
        {"a link of unknown scheme keeps only its text", "[x](data:text/html,hi)", "<p>x</p>\n"},
        {"a relative link keeps only its text", "[up](../secret)", "<p>up</p>\n"},
        {"a javascript: image keeps only its words", "![pic](javascript:alert(1))", "<p>pic</p>\n"},
        {"an https image stays",
         "![cover](https://example.org/c.png)",
         "<p><img src=\"https://example.org/c.png\" alt=\"cover\" /></p>\n"},
        {"an upper-case scheme is still that scheme",
         "[x](JavaScript:alert(1)) [y](HTTPS://example.org)",
         "<p>x <a rel=\"nofollow ugc noopener\" href=\"HTTPS://example.org\">y</a></p>\n"},
        {"code keeps its markup as text", "`<b>`", "<p><code>&lt;b&gt;</code></p>\n"},
        {"bytes XML forbids become U+FFFD", "a\x01z \xff", "<p>a\xEF\xBF\xBDz \xEF\xBF\xBD</p>\n"},
        {"only white space is nothing", " \n\t ", ""},
    };
    for (const NotesCase& c : cases) {
        // EXPECT lets the later rows run after a mismatch, and the name tells which row failed.
        EXPECT_EQ(RenderShowNotes(c.markdown), c.html) << c.name;
    }
}

} // namespace
