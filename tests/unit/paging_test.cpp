// Which page of episodes a request asks for, and the links it gets to the
// others: every odd "page" value answered, the rest of the query kept.
#include "handler/paging.hpp"

#include "handler/render.hpp"
#include "http/recorder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using handler::Paging;
using handler::PagingFor;

// Builds a request that carries nothing but the raw query, so a case is just its text and a total.
// The path and the two parameter names to drop from links are the same for all cases here. No page
// size is passed; the expected values below rest on fifty episodes a page.
Paging pagingOf(std::string query, std::int64_t total) {
    http::Request r;
    r.raw_query = std::move(query);
    return PagingFor(r, "/stats", total, {"success", "error"});
}

TEST(Paging, EveryPageValueIsAnswered) {
    struct Case {
        std::string query;
        std::int64_t total;
        // Zero is a marker and not a page number: it stands for a value too large to have one
        // exact expected result.
        std::int64_t number;
        bool past_the_end;
    };

    // With 120 episodes there are three pages of 50, 50 and 20. So page 3 is the last to exist,
    // page 4 is past the end, and text that is not plain digits falls back to page 1.
    const Case cases[] = {
        {"", 120, 1, false},
        {"page=", 120, 1, false},
        {"page=0", 120, 1, false},
        {"page=-2", 120, 1, false},
        {"page=two", 120, 1, false},
        {"page=2.5", 120, 1, false},
        {"page=+2", 120, 1, false},
        {"page=%202", 120, 1, false},
        {"page=2", 120, 2, false},
        {"page=002", 120, 2, false},
        {"page=3", 120, 3, false},
        {"page=4", 120, 4, true},
        {"page=99999999999999999999999999", 120, 0, true}, // 0: some page past the last
        {"page=3&page=1", 120, 3, false},
        {"page=7", 0, 1, false}, // a show without episodes has only its empty page
    };
    for (const Case& c : cases) {
        const Paging paging = pagingOf(c.query, c.total);
        // For the marker, only the position beyond the last page is checked, not which number the
        // overlong digits became.
        if (c.number == 0) {
            EXPECT_GT(paging.Number, paging.Pages) << c.query;
        } else {
            EXPECT_EQ(paging.Number, c.number) << c.query;
        }
        EXPECT_EQ(paging.PastTheEnd(), c.past_the_end) << c.query;
        // An offset is compared only for a page that exists: page 3 must start at (3 - 1) * 50 =
        // 100.
        if (!paging.PastTheEnd()) {
            EXPECT_EQ(paging.Offset(), (c.number - 1) * 50) << c.query;
        }
        EXPECT_EQ(paging.Total, c.total);
    }
}

TEST(Paging, PagesAtTheEdges) {
    struct Case {
        std::int64_t total;
        std::int64_t pages;
        bool several;
    };

    // Fifty episodes still fit one page and the fifty-first opens a second. A total of 0 gives one
    // page, not none, and 5000 / 50 gives exactly 100 with no empty page behind it.
    for (const Case c : {Case{0, 1, false},
                         Case{1, 1, false},
                         Case{50, 1, false},
                         Case{51, 2, true},
                         Case{5000, 100, true}}) {
        const Paging paging = pagingOf("", c.total);
        EXPECT_EQ(paging.Pages, c.pages) << c.total;
        EXPECT_EQ(paging.Several(), c.several) << c.total;
        // The empty query asks for page 1, so a next link must exist exactly when there is more
        // than one page.
        EXPECT_EQ(paging.NextURL.empty(), !c.several) << c.total;
    }
}

TEST(Paging, LinksKeepTheRestOfTheQueryButNotItsMessages) {
    struct Case {
        std::string query;
        // An empty text means that this link must be absent.
        std::string first, previous, next, last;
    };

    // The query is decoded and written again: "a+b%26c" comes back as "a%20b%26c". The other
    // parameters keep their order, the new page goes last, and a link to page 1 carries no page
    // parameter at all.
    const Case cases[] = {
        {"sort=new&page=3&success=episode+deleted&q=a+b%26c",
         "/stats?sort=new&q=a%20b%26c",
         "/stats?sort=new&q=a%20b%26c&page=2",
         "/stats?sort=new&q=a%20b%26c&page=4",
         "/stats?sort=new&q=a%20b%26c&page=100"},
        {"error=x", "", "", "/stats?page=2", "/stats?page=100"},
        {"page=100", "/stats", "/stats?page=99", "", ""},
        // Past the end: the way back is to the first and the last page.
        {"page=101", "/stats", "", "", "/stats?page=100"},
    };
    for (const Case& c : cases) {
        const Paging paging = pagingOf(c.query, 5000);
        EXPECT_EQ(paging.FirstURL, c.first) << c.query;
        EXPECT_EQ(paging.PreviousURL, c.previous) << c.query;
        EXPECT_EQ(paging.NextURL, c.next) << c.query;
        EXPECT_EQ(paging.LastURL, c.last) << c.query;
    }
}

// Runs the links through the real templates and hands back the markup stored under "PageLinks". An
// absent key and an empty text both come back as "", which is how a caller sees that there are no
// links.
std::string pageLinks(const Paging& paging) {
    auto templates = handler::Templates::Parse();
    // EXPECT is used because ASSERT returns without a value and so can't stand in a function that
    // returns a string.
    EXPECT_TRUE(templates) << templates.error().message;
    handler::PageData data;
    handler::AddPageLinks(*templates, data, paging);
    const handler::PageData* links = data.get("PageLinks");
    return links != nullptr ? links->string_value() : "";
}

TEST(Paging, TheLinksSayWhereThePageIs) {
    EXPECT_EQ(pageLinks(pagingOf("", 50)), "") << "one page needs no links";

    // Page 2 of 3 covers episodes 51 to 100. First and Previous both lead to page 1, Next and Last
    // both to page 3. The quote stays "%22" from the URL step, while the "&" between parameters
    // becomes "&amp;" for the attribute.
    const std::string middle = pageLinks(pagingOf("page=2&x=%22", 120));
    for (const char* piece : {
             "<nav class=\"pages\" aria-label=\"Pages of episodes\">",
             "<p class=\"pages-status\">Page 2 of 3: episodes 51 to 100, newest first.</p>",
             "<li><a href=\"/stats?x=%22\" class=\"nb-button default\">First</a></li>",
             "<li><a href=\"/stats?x=%22\" class=\"nb-button default\" "
             "rel=\"prev\">Previous</a></li>",
             "<li><a href=\"/stats?x=%22&amp;page=3\" class=\"nb-button default\" "
             "rel=\"next\">Next</a></li>",
             "<li><a href=\"/stats?x=%22&amp;page=3\" class=\"nb-button default\">Last</a></li>",
         }) {
        EXPECT_NE(middle.find(piece), std::string::npos) << piece << "\n" << middle;
    }

    // The last page is short: it starts at 101 and must end at the total, 120, not at 150.
    const std::string last = pageLinks(pagingOf("page=3", 120));
    EXPECT_NE(last.find("Page 3 of 3: episodes 101 to 120, newest first."), std::string::npos);
    EXPECT_EQ(last.find(">Next<"), std::string::npos);

    // Past the end the status names the last real page and links to it, and the number asked for
    // is not repeated as "Page 12".
    const std::string past = pageLinks(pagingOf("page=12", 120));
    EXPECT_NE(past.find("No episodes on this page: the last one is page 3."), std::string::npos)
        << past;
    EXPECT_NE(past.find("href=\"/stats?page=3\""), std::string::npos);
    EXPECT_EQ(past.find("Page 12"), std::string::npos);
}

} // namespace
