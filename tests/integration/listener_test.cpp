// What listeners' apps get beside the audio, through the real server: show
// notes rendered in the feed, chapters typed or uploaded, and transcripts,
// each served at its own address and named in the feed.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

namespace itest {
namespace {

// The server gets this as ECHOMILL_LINK, and the feed's chapter and transcript addresses must
// begin with it. It ends without a slash because the paths joined to it bring their own.
constexpr std::string_view kLink = "http://podcasts.example";

// googletest builds a fresh fixture for each test, so each one starts with its own server, account
// and show. That is what lets the tests count all episodes or take the highest id without
// filtering.
class ListenerFiles : public ::testing::Test {
protected:
    ListenerFiles()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    // A failed ASSERT in here keeps the test body from running, so a broken sign-up is reported
    // once and not as a string of later failures.
    void SetUp() override {
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse"));
        Multipart settings;
        // The image part has neither a file name nor bytes, which is how a browser submits a file
        // input that was left untouched. The slug makes the show's feed /rss/night and its pages
        // /p/night/ followed by the episode's id.
        settings.field("podcast_title", "Night Shift")
            .field("podcast_slug", "night")
            .field("podcast_author", "Ada")
            .file("podcast_image", "", "");
        ASSERT_EQ(podcaster_.post_multipart("/settings", settings).status, 303);
    }

    // The episode form with a ten-minute MP3 and whatever `more` adds.
    static Multipart form(std::string_view description,
                          const std::function<void(Multipart&)>& more = {}) {
        Multipart body;
        // The audio lasts 600 seconds. The refusal test depends on that length: its chapter at 700
        // seconds is late only because the episode ends at 10:00.
        body.field("title", "Pilot")
            .field("description", description)
            .file("audio_file", "pilot.mp3", samples::Mp3(600), "audio/mpeg")
            .field("published_at", "2026-07-08T09:30");
        // The default `more` is an empty std::function, which tests false here and would throw
        // std::bad_function_call if it were called.
        if (more) {
            more(body);
        }
        return body;
    }

    // Reads the id from the database instead of from the server's answer. The highest id is the
    // newest episode because the tests create them one after another. It is returned as text,
    // ready to be joined into a path.
    std::string latestID() {
        TestDb db(server_.db_path());
        return db.scalar("SELECT max(id) FROM episodes").value_or("");
    }

    // Must stay declared before podcaster_: members are built in declaration order, and the
    // browser is constructed from a running server. Destruction runs the other way, so the browser
    // goes first.
    EchomillServer server_;
    Browser podcaster_;
};

// The episode's page lists its chapters and its transcript, each line a
// link into the player that works without a script (the page opens again
// at that time) and with one (it seeks); players get the WebVTT as captions.
TEST_F(ListenerFiles, TheEpisodePageLinksItsChaptersAndTranscriptIntoThePlayer) {
    const Response created = podcaster_.post_multipart(
        "/episodes/new", form("Notes", [](Multipart& body) {
            // chapters_form marks a form that carries the chapter editor, and the number at the
            // end of a field's name ties a chapter's start, title and link together. The first
            // title and the first cue both hold an ampersand, so the page has to escape each of
            // them.
            body.field("chapters_form", "1")
                .field("chapter_start_1", "0:00")
                .field("chapter_title_1", "Intro & hello")
                .field("chapter_start_2", "1:30")
                .field("chapter_title_2", "News")
                .field("chapter_url_2", "https://example.org/news")
                .file("transcript_file",
                      "talk.vtt",
                      "WEBVTT\n\n00:00.000 --> 00:02.000\nHello & welcome\n\n"
                      "01:05.000 --> 01:07.000\nLater\n",
                      "text/vtt");
        }));
    ASSERT_EQ(created.status, 303) << created;
    const std::string id = latestID();
    const Response page = server_.get("/p/night/" + id);
    ASSERT_EQ(page.status, 200) << page;
    // Each link carries its time twice: as seconds in the href for use without a script, and as
    // clock text in data-seek. So 1:30 turns into t=90 (60 + 30), and the cue at 01:05.000 into
    // t=65.
    for (const std::string& piece : {
             // The literals are wrapped in std::string because a braced list in a range-for needs
             // elements of one type, and the last one, joined with the id, is already a
             // std::string.
             std::string("<h2 id=\"chapters-heading\">Chapters</h2>"),
             std::string("<span class=\"chapter-start\">0:00</span> <a class=\"seek\" "
                         "href=\"?t=0\" data-seek=\"0:00\">Intro &amp; hello</a>"),
             std::string("<a class=\"seek\" href=\"?t=90\" data-seek=\"1:30\">News</a> "
                         "<a class=\"chapter-link\" href=\"https://example.org/news\""),
             std::string("<h2 id=\"transcript-heading\">Transcript</h2>"),
             std::string("<a class=\"seek\" href=\"?t=0\" data-seek=\"0:00\">0:00</a> "
                         "Hello &amp; welcome"),
             std::string("<a class=\"seek\" href=\"?t=65\" data-seek=\"1:05\">1:05</a> Later"),
             "<track kind=\"captions\" src=\"/transcripts/" + id + ".vtt\"",
         }) {
        EXPECT_NE(page.body.find(piece), std::string::npos) << piece << "\n" << page.body;
    }
    // The embed carries the chapters, not the transcript.
    const Response embed = server_.get("/embed/" + id);
    ASSERT_EQ(embed.status, 200) << embed;
    // Only the tail of the link is looked for, so the check does not depend on which href the
    // embed uses.
    EXPECT_NE(embed.body.find("data-seek=\"1:30\">News</a>"), std::string::npos) << embed.body;
    EXPECT_EQ(embed.body.find("transcript-heading"), std::string::npos);
}

// Follows a single episode from creation through the feed, its files and two edits to deletion.
// Each step works on the state the previous one left, so the blocks cannot be reordered.
TEST_F(ListenerFiles, NotesChaptersAndTranscriptReachTheFeed) {
    const Response created = podcaster_.post_multipart(
        "/episodes/new", form("Hello *world* <script>x</script>", [](Multipart& body) {
            body.field("chapters_form", "1")
                .field("chapter_start_1", "0:00")
                .field("chapter_title_1", "Intro")
                .field("chapter_start_2", "1:30")
                .field("chapter_title_2", "News")
                .field("chapter_url_2", "https://example.org/news")
                .file("transcript_file",
                      "talk.vtt",
                      "WEBVTT\n\n00:00.000 --> 00:02.000\nHello\n",
                      "text/vtt");
        }));
    ASSERT_EQ(created.status, 303) << created;
    const std::string id = latestID();

    const Response feed = server_.get("/rss/night");
    ASSERT_EQ(feed.status, 200);
    const auto doc = ParseFeed(feed.body);
    // The description stays as typed; the rendered notes come beside it.
    EXPECT_EQ(doc->text("//item/description"), "Hello *world* <script>x</script>");
    // Parsing the feed has already undone the XML escaping, as the raw script tag in the
    // description shows. The &lt; still present here therefore belongs to the HTML itself, and a
    // listener's app shows the tag as text instead of running it.
    EXPECT_EQ(doc->text("//item/content:encoded"),
              "<p>Hello <em>world</em> &lt;script&gt;x&lt;/script&gt;</p>\n");
    // The address is built from the configured link, not from the port the test server listens on.
    // The requests below therefore use only the path.
    const std::string chapters_url = std::string(kLink) + "/chapters/" + id + ".json";
    EXPECT_EQ(doc->text("//item/podcast:chapters/@url"), chapters_url);
    EXPECT_EQ(doc->text("//item/podcast:chapters/@type"), "application/json+chapters");
    EXPECT_EQ(doc->text("//item/podcast:transcript/@url"),
              std::string(kLink) + "/transcripts/" + id + ".vtt");
    EXPECT_EQ(doc->text("//item/podcast:transcript/@type"), "text/vtt");
    EXPECT_EQ(doc->text("//item/podcast:transcript/@rel"), "captions");

    const Response chapters = server_.get("/chapters/" + id + ".json");
    ASSERT_EQ(chapters.status, 200) << chapters;
    EXPECT_EQ(chapters.header("Content-Type"), "application/json+chapters");
    // The star lets a web player on any other origin read the chapters from a script.
    EXPECT_EQ(chapters.header("Access-Control-Allow-Origin"), "*");
    // The comparison is of exact text, so key order and spacing count. The typed 1:30 comes out as
    // the number 90, and a chapter without a link has no url key at all rather than an empty one.
    EXPECT_EQ(chapters.body,
              R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Intro"},)"
              R"({"startTime":90,"title":"News","url":"https://example.org/news"}]})");
    const Response transcript = server_.get("/transcripts/" + id + ".vtt");
    ASSERT_EQ(transcript.status, 200) << transcript;
    EXPECT_EQ(transcript.header("Content-Type"), "text/vtt");
    EXPECT_EQ(transcript.body, "WEBVTT\n\n00:00.000 --> 00:02.000\nHello\n");
    // The episode has a transcript, but a WebVTT one: asking for it under the other format's
    // extension finds nothing.
    EXPECT_EQ(server_.get("/transcripts/" + id + ".srt").status, 404);
    EXPECT_EQ(server_.get("/chapters/999.json").status, 404);

    // The edit page shows the list again; sent back as it is, nothing changes.
    const Response page = podcaster_.get("/episodes/edit?id=" + id);
    // The start has to come back as clock text, the form in which it was typed, and not as 90.
    EXPECT_NE(page.body.find("value=\"1:30\""), std::string::npos);
    TestDb db(server_.db_path());
    // No WHERE is needed, as this test has created a single episode. The path is relative to the
    // upload directory, and it is kept because the row that holds it will be gone when the file is
    // checked at the end.
    const std::string before = db.scalar("SELECT chapters_path FROM episodes").value_or("");
    Multipart again;
    // The chapters repeat those sent at creation, field by field, while remove_transcript asks for
    // the transcript to go. No audio part is sent, as an edit does without one.
    again.field("title", "Pilot")
        .field("description", "Plain")
        .field("chapters_form", "1")
        .field("chapter_start_1", "0:00")
        .field("chapter_title_1", "Intro")
        .field("chapter_start_2", "1:30")
        .field("chapter_title_2", "News")
        .field("chapter_url_2", "https://example.org/news")
        .field("remove_transcript", "on")
        .field("published_at", "2026-07-08T09:30");
    ASSERT_EQ(podcaster_.post_multipart("/episodes/edit?id=" + id, again).status, 303);
    EXPECT_EQ(db.scalar("SELECT chapters_path FROM episodes").value_or(""), before);
    // The fallback "x" differs from the expected empty string, so a query that yields no value
    // fails here instead of passing as a removed transcript.
    EXPECT_EQ(db.scalar("SELECT transcript_path FROM episodes").value_or("x"), "");
    EXPECT_EQ(server_.get("/transcripts/" + id + ".vtt").status, 404);

    // A form without the editor (another tool's) leaves the list as it is.
    Multipart bare;
    bare.field("title", "Pilot").field("published_at", "2026-07-08T09:30");
    ASSERT_EQ(podcaster_.post_multipart("/episodes/edit?id=" + id, bare).status, 303);
    EXPECT_EQ(db.scalar("SELECT chapters_path FROM episodes").value_or(""), before);

    // Deleting the episode takes its files along.
    ASSERT_EQ(podcaster_.post_form("/episodes/delete?id=" + id, {}).status, 303);
    EXPECT_FALSE(std::filesystem::exists(server_.upload_dir() / before));
}

TEST_F(ListenerFiles, AChaptersFileAndAnSRTTranscriptAreTaken) {
    const Response created = podcaster_.post_multipart(
        "/episodes/new", form("", [](Multipart& body) {
            // The chapters come as an uploaded file this time, so the form has neither
            // chapters_form nor numbered chapter fields.
            body.file("chapters_file",
                      "chapters.json",
                      R"({"version":"1.2.0","chapters":[{"startTime":5,"title":"One"}]})",
                      "application/json")
                .file("transcript_file",
                      "talk.srt",
                      "1\n00:00:01,000 --> 00:00:02,000\nHi\n",
                      "application/x-subrip");
        }));
    ASSERT_EQ(created.status, 303) << created;
    const std::string id = latestID();
    const auto doc = ParseFeed(server_.get("/rss/night").body);
    // No notes, no content:encoded.
    EXPECT_EQ(doc->count("//item/content:encoded"), 0);
    EXPECT_EQ(doc->text("//item/podcast:transcript/@type"), "application/x-subrip");
    // Only the WebVTT transcript is announced with rel="captions"; for SRT the attribute is left
    // out, not left empty.
    EXPECT_EQ(doc->count("//item/podcast:transcript/@rel"), 0);
    const Response transcript = server_.get("/transcripts/" + id + ".srt");
    EXPECT_EQ(transcript.header("Content-Type"), "application/x-subrip");
    EXPECT_EQ(server_.get("/chapters/" + id + ".json").body,
              R"({"version":"1.2.0","chapters":[{"startTime":5,"title":"One"}]})");
}

TEST_F(ListenerFiles, AnAudioFileBringsItsOwnChapters) {
    // Sample starts are in milliseconds, chapter files in seconds: 125000 here is 125 in the JSON
    // below. The empty link of the first mark must lead to no url key.
    const std::vector<samples::SampleChapter> marks = {{0, "Cold open", ""},
                                                       {125000, "Guest", "https://example.org/g"}};
    // Both files are made from the same marks and length, so a difference between their chapters
    // can come only from the container.
    const std::pair<std::string, std::string> files[] = {
        {"show.mp3", samples::Mp3WithChapters(600, marks)},
        {"show.m4a", samples::M4aWithChapters(600, marks)},
    };
    for (const auto& [name, bytes] : files) {
        Multipart body;
        // The M4A is sent as audio/mpeg as well, so its chapters have to be found in spite of the
        // declared type.
        body.field("title", name)
            .file("audio_file", name, bytes, "audio/mpeg")
            .field("published_at", "2026-07-08T09:30");
        ASSERT_EQ(podcaster_.post_multipart("/episodes/new", body).status, 303) << name;
        const Response chapters = server_.get("/chapters/" + latestID() + ".json");
        ASSERT_EQ(chapters.status, 200) << name;
        // The M4A chapter track carries titles only.
        EXPECT_EQ(chapters.body,
                  name.ends_with(".mp3")
                      ? R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Cold open"},)"
                        R"({"startTime":125,"title":"Guest","url":"https://example.org/g"}]})"
                      : R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Cold open"},)"
                        R"({"startTime":125,"title":"Guest"}]})")
            << name;
    }
    // Chapters typed on the form win over those of the file.
    Multipart typed;
    typed.field("title", "typed")
        .file("audio_file", "show.mp3", samples::Mp3WithChapters(600, marks), "audio/mpeg")
        .field("chapters_form", "1")
        .field("chapter_start_1", "0:10")
        .field("chapter_title_1", "Mine")
        .field("published_at", "2026-07-08T09:30");
    ASSERT_EQ(podcaster_.post_multipart("/episodes/new", typed).status, 303);
    // The MP3 holds marks at 0 and 125 seconds, yet only the typed one at 10 is served: typed
    // chapters replace the file's list and are not merged with it.
    EXPECT_EQ(server_.get("/chapters/" + latestID() + ".json").body,
              R"({"version":"1.2.0","chapters":[{"startTime":10,"title":"Mine"}]})");
}

TEST_F(ListenerFiles, RefusedChaptersAndTranscriptsSayWhyAndStoreNothing) {
    // `add` puts one bad part on an otherwise valid episode form, so the refusal can only be about
    // that part. `reason` is matched against the page's HTML, which is why quotes and apostrophes
    // are written as entities; it may be just the beginning of the message.
    struct Case {
        std::string_view name;
        std::function<void(Multipart&)> add;
        std::string_view reason;
    };

    const Case cases[] = {
        {"chapters past the end",
         [](Multipart& body) {
             // 700 seconds is 11:40 (11 × 60 + 40), past the 600 seconds of audio, and the message
             // gives both times on the clock.
             body.file("chapters_file",
                       "c.json",
                       R"({"chapters":[{"startTime":700,"title":"Late"}]})",
                       "application/json");
         },
         "Chapter 1 starts at 11:40, after the episode ends (10:00)."},
        {"a chapter file that is not JSON",
         [](Multipart& body) {
             body.file("chapters_file", "c.json", "chapters!", "application/json");
         },
         "The chapters file is not JSON"},
        {"a typed chapter without a title",
         [](Multipart& body) { body.field("chapters_form", "1").field("chapter_start_1", "0:10"); },
         "Chapter 1 has no title."},
        {"a typed time that is none",
         [](Multipart& body) {
             body.field("chapters_form", "1")
                 .field("chapter_start_1", "soon")
                 .field("chapter_title_1", "x");
         },
         "Chapter 1&#39;s start time &#34;soon&#34; is not a time"},
        {"a transcript of prose",
         [](Multipart& body) { body.file("transcript_file", "t.srt", "just words", "text/plain"); },
         "Transcript: Line 1 should be a cue&#39;s number followed by its times."},
        {"a WebVTT cue running backwards",
         [](Multipart& body) {
             body.file(
                 "transcript_file", "t.vtt", "WEBVTT\n\n00:05.000 --> 00:01.000\nx\n", "text/vtt");
         },
         "Transcript: Cue 1 (line 3) ends before it starts."},
    };
    for (const Case& c : cases) {
        const Response response = podcaster_.post_multipart("/episodes/new", form("", c.add));
        // A refusal answers 200 with a page that states the reason, where a stored episode answers
        // with a 303 redirect.
        EXPECT_EQ(response.status, 200) << c.name;
        EXPECT_NE(response.body.find(c.reason), std::string::npos) << c.name << "\n"
                                                                   << response.body;
    }
    // Checked once after the loop, so a row left behind by any of the cases shows up.
    TestDb db(server_.db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM episodes"), "0");
    for (std::string_view category : {"audio", "chapters", "transcripts"}) {
        std::error_code ec;
        // A category's directory may not exist, in which case is_empty returns false and sets ec;
        // that counts as nothing stored. The order matters, as ec is filled by the left operand
        // before the right one reads it.
        EXPECT_TRUE(std::filesystem::is_empty(server_.upload_dir() / category, ec) || ec)
            << category;
    }
}

TEST_F(ListenerFiles, FundingPeopleAndGuestsAreCreditedInTheFeed) {
    Multipart settings;
    settings.field("podcast_title", "Night Shift")
        .field("podcast_slug", "night")
        .field("credits_form", "1")
        .field("funding_url_1", "https://example.org/tip")
        .field("funding_text_1", "Tip jar")
        .field("person_name_1", "Ada")
        .field("person_role_1", "host")
        .file("podcast_image", "", "");
    // The Location is compared because it tells the outcomes apart: a saved form leads to success=
    // and a refused one, at the end of this test, to error=.
    ASSERT_EQ(podcaster_.post_multipart("/settings", settings).header("Location"),
              "/?success=podcast+settings+saved");
    ASSERT_EQ(podcaster_
                  .post_multipart("/episodes/new",
                                  form("",
                                       [](Multipart& body) {
                                           // guests_form does for an episode's guests what
                                           // credits_form does for the show's people. Guests
                                           // belong under the item in the feed, the host under the
                                           // channel.
                                           body.field("guests_form", "1")
                                               .field("guest_name_1", "Grace")
                                               .field("guest_role_1", "guest");
                                       }))
                  .status,
              303);
    const auto doc = ParseFeed(server_.get("/rss/night").body);
    EXPECT_EQ(doc->text("/rss/channel/podcast:funding/@url"), "https://example.org/tip");
    EXPECT_EQ(doc->text("/rss/channel/podcast:funding"), "Tip jar");
    EXPECT_EQ(doc->text("/rss/channel/podcast:person[@role='host']"), "Ada");
    EXPECT_EQ(doc->text("//item/podcast:person[@role='guest']"), "Grace");
    // The dashboard and the edit page show them again for the next edit.
    EXPECT_NE(podcaster_.get("/").body.find("value=\"Tip jar\""), std::string::npos);
    EXPECT_NE(podcaster_.get("/episodes/edit?id=" + latestID()).body.find("value=\"Grace\""),
              std::string::npos);

    // A settings form without the credits (another tool's) leaves them.
    Multipart bare;
    bare.field("podcast_title", "Night Shift").file("podcast_image", "", "");
    ASSERT_EQ(podcaster_.post_multipart("/settings", bare).status, 303);
    // The count must still be exactly one: the funding link is neither dropped nor added a second
    // time.
    EXPECT_EQ(ParseFeed(server_.get("/rss/night").body)->count("/rss/channel/podcast:funding"), 1);

    Multipart refused;
    refused.field("credits_form", "1")
        .field("person_name_1", "Ada")
        .field("person_role_1", "overlord")
        .file("podcast_image", "", "");
    EXPECT_EQ(podcaster_.post_multipart("/settings", refused).header("Location"),
              "/?error=Person+1+has+a+role+the+Podcast+Taxonomy+does+not+name.");
}

TEST_F(ListenerFiles, PreviewShowsTheNotesAndChaptersAsListenersWill) {
    const Response preview =
        podcaster_.post_form("/episodes/preview",
                             {{"title", "Pilot"},
                              {"description", "**Bold** [x](javascript:alert(1))"},
                              {"chapter_start_1", "2:00"},
                              {"chapter_title_1", "Middle"}});
    ASSERT_EQ(preview.status, 200) << preview;
    // The javascript: address is dropped together with its link, and only the link's text x is
    // left.
    EXPECT_NE(preview.body.find("<p><strong>Bold</strong> x</p>"), std::string::npos)
        << preview.body;
    // The preview shows the chapter although the request has no chapters_form field.
    EXPECT_NE(preview.body.find("2:00"), std::string::npos);
    EXPECT_NE(preview.body.find("Middle"), std::string::npos);
    TestDb db(server_.db_path());
    EXPECT_EQ(db.scalar("SELECT count(*) FROM episodes"), "0");
    // The form's Preview button sends it there without the files.
    const Response page = podcaster_.get("/episodes/new");
    // formaction overrides the form's own action for that one button, so the same fields can go to
    // the preview or be saved.
    EXPECT_NE(page.body.find("formaction=\"/episodes/preview\""), std::string::npos);
}

} // namespace
} // namespace itest
