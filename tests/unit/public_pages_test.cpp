// The pieces of the listeners' pages that are plain functions: JSON strings
// safe inside a script element, start times from an address, show notes as
// HTML, and pages of twenty.
#include "handler/public_pages.hpp"

#include "handler/json.hpp"
#include "handler/paging.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(PublicPagesTest, JSONStringsEscapeWhatCouldEndTheirScriptOrBreakAParser) {
    struct Case {
        std::string text;
        std::string json;
    };

    const Case cases[] = {
        {"", "\"\""},
        {"plain words", "\"plain words\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"two\nlines\r\tend", "\"two\\nlines\\r\\tend\""},
        // A title could close the element that holds the document.
        {"</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
        {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\x99",
         "\"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x8E\x99\""},
        // Separators that end a line in older script parsers.
        {"a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "\"a\\u2028b\\u2029\""},
        // Bytes that are not UTF-8, each one replaced.
        {"bad\xFF\xC3", "\"bad\\ufffd\\ufffd\""},
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},            // an overlong "/"
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""}, // a lone surrogate
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler::JSONString(c.text), c.json) << c.text;
    }
}

TEST(PublicPagesTest, ObjectsKeepTheirOrderAndLeaveEmptyTextsOut) {
    handler::JSONObject object;
    object.Text("b", "1").Text("empty", "").Number("n", -3).Raw("o", "{}").Text("a", "<");
    EXPECT_EQ(object.Str(), R"({"b":"1","n":-3,"o":{},"a":"\u003c"})");
    EXPECT_EQ(handler::JSONObject().Str(), "{}");
}

TEST(PublicPagesTest, StartTimesReadAsTheAddressesWriteThem) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };

    const Case cases[] = {
        {"83", 83},
        {"0", 0},
        {"1:23", 83},
        {"01:02:03", 3723},
        {"90:00", 5400}, // minutes past the hour need no hours
        {"", std::nullopt},
        {"1:60", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {":30", std::nullopt},
        {"1:", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"83s", std::nullopt},
        {"9999999999999", std::nullopt}, // no overflow, however long
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler::StartSeconds(c.text), c.seconds) << c.text;
    }
}

TEST(PublicPagesTest, PagesOfListenersCarryOnlyTheirNumber) {
    const handler::Paging first = handler::PagingFor("", "/p/night", 41, 20);
    EXPECT_EQ(first.Number, 1);
    EXPECT_EQ(first.Pages, 3);
    EXPECT_EQ(first.Offset(), 0);
    EXPECT_EQ(first.NextURL, "/p/night?page=2");
    EXPECT_EQ(first.LastURL, "/p/night?page=3");
    EXPECT_EQ(first.PreviousURL, "");

    const handler::Paging last = handler::PagingFor("3", "/p/night", 41, 20);
    EXPECT_EQ(last.Offset(), 40);
    EXPECT_EQ(last.PreviousURL, "/p/night?page=2");
    EXPECT_EQ(last.FirstURL, "/p/night");
    EXPECT_FALSE(last.PastTheEnd());

    EXPECT_TRUE(handler::PagingFor("4", "/p/night", 41, 20).PastTheEnd());
    EXPECT_EQ(handler::PagingFor("x", "/p/night", 41, 20).Number, 1);
    EXPECT_EQ(handler::PagingFor("2", "/p/night", 0, 20).Number, 1);
}

} // namespace
