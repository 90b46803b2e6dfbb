// Reading feeds as other hosts write them: the shapes of descriptions,
// durations, dates, links and guids, and what is no feed at all.
#include "handler/import/feed_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace {

using handler::import::FeedShow;
using handler::import::ReadDuration;
using handler::import::ReadFeed;
using handler::import::ReadPubDate;
using handler::import::ResolveURL;

// Relative links resolve against the directory of this address: the last segment, feed.xml, is
// dropped, so art/cover.jpg lands under /shows/night/.
constexpr std::string_view kBase = "https://old.example/shows/night/feed.xml";

// Wraps fragments in a complete RSS document whose title is fixed. Both arguments go in as they
// are, so they must already be escaped XML unless a test wants broken input. The namespace
// prefixes used by the tests are declared here; a fragment with another prefix would need its own
// declaration.
std::string feed(std::string_view channel_extra, std::string_view items) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd"
     xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:podcast="https://podcastindex.org/namespace/1.0">
<channel><title>Night Shift</title>{}{}</channel></rss>)",
        channel_extra,
        items);
}

// Reads a document that should parse. A failure is recorded with the reader's message, and an
// empty show is returned so that the caller can go on. ASSERT_TRUE would not compile here, because
// it returns void from the function around it.
FeedShow read(const std::string& document) {
    auto show = ReadFeed(document, kBase);
    EXPECT_TRUE(show.has_value()) << (show ? "" : show.error().message);
    return show ? *std::move(show) : FeedShow{};
}

// Beyond copying text, the reader decodes entities, lower-cases the type, resolves the image link
// against the base and takes the nested category as the subcategory. With no podcast:locked
// element the show counts as unlocked.
TEST(ImportFeed, ShowSettings) {
    const FeedShow show = read(feed(R"(
        <description>Stories &amp; talk</description>
        <language>de</language>
        <copyright>© 2025 Ada</copyright>
        <itunes:author>Ada</itunes:author>
        <itunes:explicit>true</itunes:explicit>
        <itunes:type>Serial</itunes:type>
        <itunes:owner><itunes:name>Ada L.</itunes:name><itunes:email>ada@example.com</itunes:email></itunes:owner>
        <itunes:category text="Arts"><itunes:category text="Books"/></itunes:category>
        <itunes:category text="Comedy"/>
        <itunes:image href="art/cover.jpg"/>
        <podcast:guid>917393e3-1b1e-5cef-ace4-edaa54e1f810</podcast:guid>)",
                                    ""));
    EXPECT_EQ(show.Title, "Night Shift");
    EXPECT_EQ(show.Description, "Stories & talk");
    EXPECT_EQ(show.Language, "de");
    EXPECT_EQ(show.Copyright, "© 2025 Ada");
    EXPECT_EQ(show.Author, "Ada");
    EXPECT_EQ(show.Explicit, std::optional<bool>(true));
    EXPECT_EQ(show.Type, "serial");
    EXPECT_EQ(show.OwnerName, "Ada L.");
    EXPECT_EQ(show.OwnerEmail, "ada@example.com");
    EXPECT_EQ(show.Category, "Arts") << "the first category is the show's";
    EXPECT_EQ(show.Subcategory, "Books");
    EXPECT_EQ(show.ImageURL, "https://old.example/shows/night/art/cover.jpg");
    EXPECT_EQ(show.PodcastGUID, "917393e3-1b1e-5cef-ace4-edaa54e1f810");
    EXPECT_FALSE(show.Locked);
}

// Each item has a different mix of markup, so the checks below go by position: adding an item
// anywhere but at the end shifts the indexes.
TEST(ImportFeed, ItemShapes) {
    const FeedShow show = read(feed("", R"(
        <item><title>CDATA notes</title><guid isPermaLink="false">  id-1 </guid>
          <description><![CDATA[<p>Hello <b>there</b> & more</p>]]></description>
          <enclosure url="https://cdn.example/1.mp3" length="1234" type="audio/mpeg"/>
          <itunes:duration>3600</itunes:duration></item>
        <item><title>Escaped notes</title><guid>id-2</guid>
          <description>&lt;p&gt;Escaped&lt;/p&gt;</description>
          <enclosure url="../media/2.mp3" type="audio/mpeg"/>
          <itunes:duration>59:30</itunes:duration></item>
        <item><title>Clock</title><guid isPermaLink="true">https://old.example/ep/3</guid>
          <content:encoded><![CDATA[<p>Rich</p>]]></content:encoded>
          <description>Plain</description>
          <enclosure url="/abs/3.mp3" length="0" type="audio/mpeg"/>
          <itunes:duration>1:02:03</itunes:duration>
          <itunes:season>2</itunes:season><itunes:episode>7</itunes:episode>
          <itunes:episodeType>Bonus</itunes:episodeType><itunes:explicit>clean</itunes:explicit>
          <itunes:image href="https://img.example/3.png"/></item>
        <item><title>No audio</title><guid>id-4</guid><itunes:summary>Summary only</itunes:summary></item>
        <item><title>No guid</title><enclosure url="5.mp3" type="audio/mpeg"/></item>
    )"));
    // Fatal, because the checks below index up to Items[4].
    ASSERT_EQ(show.Items.size(), 5U);
    EXPECT_EQ(show.Items[0].GUID, "  id-1 ") << "the guid is kept exactly, spaces and all";
    EXPECT_EQ(show.Items[0].Description, "<p>Hello <b>there</b> & more</p>");
    EXPECT_EQ(show.Items[0].EnclosureLength, std::optional<std::int64_t>(1234));
    EXPECT_EQ(show.Items[0].Duration, std::optional<std::int64_t>(3600));
    EXPECT_EQ(show.Items[1].Description, "<p>Escaped</p>") << "entities decode to the same HTML";
    // The two dots climb from /shows/night/ to /shows/ before media/2.mp3 is added.
    EXPECT_EQ(show.Items[1].EnclosureURL, "https://old.example/shows/media/2.mp3");
    EXPECT_EQ(show.Items[1].EnclosureLength, std::nullopt) << "an enclosure without a length";
    // 59 minutes and 30 seconds: 59 * 60 + 30 = 3570.
    EXPECT_EQ(show.Items[1].Duration, std::optional<std::int64_t>(3570));
    EXPECT_EQ(show.Items[2].GUID, "https://old.example/ep/3");
    EXPECT_EQ(show.Items[2].Description, "<p>Rich</p>") << "content:encoded wins";
    EXPECT_EQ(show.Items[2].EnclosureURL, "https://old.example/abs/3.mp3");
    EXPECT_EQ(show.Items[2].EnclosureLength, std::nullopt) << "length 0 means unknown";
    // 1 * 3600 + 2 * 60 + 3 = 3723.
    EXPECT_EQ(show.Items[2].Duration, std::optional<std::int64_t>(3723));
    EXPECT_EQ(show.Items[2].Season, 2);
    EXPECT_EQ(show.Items[2].Number, 7);
    EXPECT_EQ(show.Items[2].Type, "bonus");
    // An item's mark is text, unlike the show's optional bool, and the feed's word "clean" is
    // turned into "no".
    EXPECT_EQ(show.Items[2].Explicit, "no");
    EXPECT_EQ(show.Items[2].ImageURL, "https://img.example/3.png");
    // An item without an enclosure is still returned, with an empty link, so a caller must check
    // the link before fetching audio.
    EXPECT_EQ(show.Items[3].EnclosureURL, "");
    EXPECT_EQ(show.Items[3].Description, "Summary only");
    EXPECT_EQ(show.Items[4].GUID, "https://old.example/shows/night/5.mp3")
        << "players know an item without a guid by its enclosure";
}

// The index is written into the title, guid, link and length of each item, so the last one can be
// checked against its own number. A reader that stopped early or mixed up neighbours would fail
// here.
TEST(ImportFeed, ManyItems) {
    std::string items;
    for (int i = 0; i < 2000; ++i) {
        items += fmt::format(
            R"(<item><title>Episode {0}</title><guid>g-{0}</guid><enclosure url="{0}.mp3" length="{0}" type="audio/mpeg"/></item>)",
            i);
    }
    const FeedShow show = read(feed("", items));
    ASSERT_EQ(show.Items.size(), 2000U);
    EXPECT_EQ(show.Items[1999].GUID, "g-1999");
    EXPECT_EQ(show.Items[1999].EnclosureURL, "https://old.example/shows/night/1999.mp3");
}

// The element's text decides whether the feed is locked; the owner attribute is kept apart in
// LockOwner, where LockRefusal compares it with the importer's address.
TEST(ImportFeed, Locked) {
    const FeedShow by_attribute =
        read(feed(R"(<podcast:locked owner="ada@example.com">yes</podcast:locked>)", ""));
    EXPECT_TRUE(by_attribute.Locked);
    EXPECT_EQ(by_attribute.LockOwner, "ada@example.com");
    const FeedShow unlocked = read(feed("<podcast:locked>no</podcast:locked>", ""));
    EXPECT_FALSE(unlocked.Locked);
}

// Two kinds of refusal are told apart: text that is not well-formed XML, and sound XML without an
// RSS channel. An rss element with no channel inside belongs to the second kind. Only a part of
// the message is compared, so the rest of its wording may change.
TEST(ImportFeed, NotAFeed) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"<html><body>Hello</body></html>", "no RSS feed"},
        {"<rss><channel><title>cut", "not well-formed"},
        {"", "not well-formed"},
        {"<rss version=\"2.0\"></rss>", "no RSS feed"},
    };
    for (const auto& [document, reason] : cases) {
        auto show = ReadFeed(document, kBase);
        // Fatal, because error() may only be read when there is no value.
        ASSERT_FALSE(show.has_value()) << document;
        EXPECT_NE(show.error().message.find(reason), std::string::npos)
            << document << ": " << show.error().message;
    }
}

TEST(ImportFeed, EntitiesOfADocumentTypeAreNotExpanded) {
    // The billion laughs: a DTD's entities would grow a few bytes into gigabytes.
    const std::string document = R"(<?xml version="1.0"?>
<!DOCTYPE rss [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>
<rss version="2.0"><channel><title>&d;&d;&d;</title></channel></rss>)";
    auto show = ReadFeed(document, kBase);
    // Refusing the document and reading it without expansion both pass. Expanded, each d would be
    // 10 * 10 * 10 * 10 = 10,000 characters and the title 30,000, far over the limit of 100; left
    // as written, the title has 9.
    if (show) {
        EXPECT_LT(show->Title.size(), 100U);
    }
}

// One to three parts separated by colons are read as seconds, minutes and seconds, or hours,
// minutes and seconds. Outer spaces are ignored and a fraction is dropped, not rounded. An empty
// part, a sign or a fourth part gives no duration rather than zero.
TEST(ImportFeed, Durations) {
    const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
        {"3600", 3600},
        {"59:30", 3570},
        {"1:02:03", 3723},
        {"01:02:03", 3723},
        {"1234.5", 1234},
        {" 42 ", 42},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"-5", std::nullopt},
        {"1::2", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(ReadDuration(text), seconds) << "\"" << text << "\"";
    }
}

TEST(ImportFeed, PublicationDates) {
    struct DateCase {
        std::string_view text;
        // Empty when the text must be refused; the offset is then not compared.
        std::optional<std::int64_t> unix_seconds;
        // Seconds east of UTC, so EST is -5 * 3600 = -18000.
        std::int32_t offset;
    };

    // The accepted rows all name one instant, 07:30 UTC: 09:30 at +0200 and 02:30 EST both come to
    // it. A missing zone reads as UTC, seconds and weekday may be left out, and the year 25 means
    // 2025.
    const DateCase cases[] = {
        {"Tue, 08 Jul 2025 09:30:00 +0200", 1751959800, 7200},
        {"Tue, 08 Jul 2025 07:30:00 GMT", 1751959800, 0},
        {"8 Jul 2025 07:30 UT", 1751959800, 0},
        {"Tue, 08 Jul 2025 02:30:00 EST", 1751959800, -18000},
        {"Tuesday, 08 July 2025 07:30:00 Z", 1751959800, 0},
        {"08 Jul 25 07:30:00 +0000", 1751959800, 0},
        {"Tue, 08 Jul 2025 07:30:00", 1751959800, 0},
        {"yesterday", std::nullopt, 0},
        {"Tue, 32 Jul 2025 07:30:00 GMT", std::nullopt, 0},
        {"Tue, 08 Foo 2025 07:30:00 GMT", std::nullopt, 0},
    };
    for (const DateCase& c : cases) {
        auto time = ReadPubDate(c.text);
        ASSERT_EQ(time.has_value(), c.unix_seconds.has_value()) << c.text;
        if (time) {
            EXPECT_EQ(time->seconds, *c.unix_seconds) << c.text;
            // The offset is kept beside the instant, so the local time the feed wrote can still be
            // worked out.
            EXPECT_EQ(time->offset, c.offset) << c.text;
        }
    }
}

// A link that starts with two slashes takes only the scheme from the base, and one that starts
// with a single slash keeps the host too. A space is escaped even in an absolute link. An empty
// reference stays empty instead of resolving to the feed's own address, so a missing link is not
// mistaken for a real one.
TEST(ImportFeed, RelativeLinks) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ep.mp3", "https://old.example/shows/night/ep.mp3"},
        {"/ep.mp3", "https://old.example/ep.mp3"},
        {"//cdn.example/ep.mp3", "https://cdn.example/ep.mp3"},
        {"http://other.example/a b.mp3", "http://other.example/a%20b.mp3"},
        {"", ""},
    };
    for (const auto& [reference, resolved] : cases) {
        EXPECT_EQ(ResolveURL(kBase, reference), resolved) << reference;
    }
}

} // namespace
