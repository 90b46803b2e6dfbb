// Templates, escaping, trusted URLs and the date texts of the pages.
#include "handler/render.hpp"

#include "handler/words.hpp"
#include "http/recorder.hpp"
#include "http/response.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using handler::PageData;
using handler::Templates;

// Collects what is written to standard error while it lives.
class StderrCapture {
public:
    // Points descriptor 2 at a temporary file, so text written through stdio and text written
    // straight to the descriptor are both caught. The redirect holds for the whole process,
    // including its other threads.
    StderrCapture() {
        // The process id keeps test processes that run side by side apart. Two captures alive in
        // one process would share and truncate the same file, so use one at a time.
        path_ = std::filesystem::temp_directory_path() /
                ("render_test_stderr_" + std::to_string(::getpid()));
        // Text still buffered from before must leave through the old descriptor, or it would turn
        // up in the capture.
        std::fflush(stderr);
        // Keeps a second handle on the real standard error; restore() needs it to undo the
        // redirect.
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }

    // Puts standard error back even when a failed ASSERT leaves the test early, then deletes the
    // file. After text() the restore has nothing left to do.
    ~StderrCapture() {
        restore();
        std::filesystem::remove(path_);
    }

    // Ends the capture as well as reading it: anything written to standard error afterwards goes
    // to the real one. Call it once the code under test has finished.
    std::string text() {
        restore();
        std::ifstream in(path_);
        std::stringstream all;
        // With an empty file this sets the stream's fail bit, but str() still returns the empty
        // text that is wanted.
        all << in.rdbuf();
        return all.str();
    }

private:
    // May run twice, from text() and again from the destructor; saved_ tells whether there is
    // still something to undo.
    void restore() {
        if (saved_ >= 0) {
            // Flushed before the switch, so that buffered text lands in the file and not on the
            // real standard error.
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::filesystem::path path_;
    // Holds the real standard error while the redirect is in place, and -1 otherwise.
    int saved_ = -1;
};

TEST(EscapeHTML, WritesTheFixedEntitiesAndNothingElse) {
    struct Case {
        std::string input;
        std::string want;
    };

    // Quotes and the plus sign become numeric entities, the other three named ones. The NUL turns
    // into U+FFFD, and its literal is split because a "b" right after \xBD would be read as
    // another hex digit.
    const std::vector<Case> cases = {
        {"&'\"<+>", "&amp;&#39;&#34;&lt;&#43;&gt;"},
        {"plain text", "plain text"},
        {std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},                                                    // NUL must not reach the page
        {"caf\xC3\xA9 \xE2\x80\x94", "caf\xC3\xA9 \xE2\x80\x94"}, // UTF-8 passes untouched
        {"=`/%", "=`/%"},
        {"&amp;", "&amp;amp;"}, // no double-escape shortcut
    };
    for (const Case& c : cases) {
        // This mode has to agree with what the templates write for {{Name}}; AnswersAnHtmlPage
        // below expects the same entities for the same input.
        EXPECT_EQ(http::EscapeHTML(c.input, http::Escaping::kAsTemplates), c.want) << c.input;
    }
}

TEST(TrustedURL, EncodesOnlyWhatAURLMayNotHold) {
    struct Case {
        std::string input;
        std::string want;
    };

    // Characters with a meaning in URLs, such as ? & = #, stay, so a query still works. A % is
    // kept only when two hex digits follow: "%2f" passes unchanged, even in lower case, while
    // "/%4" becomes "/%254".
    const std::vector<Case> cases = {
        {"/uploads/images/cover.png", "/uploads/images/cover.png"},
        {"https://example.com/rss/my-show?x=1&y=2#top",
         "https://example.com/rss/my-show?x=1&y=2#top"},
        {"/uploads/a b.png", "/uploads/a%20b.png"},
        {"/x\"onerror=\"y", "/x%22onerror=%22y"}, // quotes can't close the attribute
        {"/<script>", "/%3Cscript%3E"},
        {"/a\\b", "/a%5Cb"},
        {"/caf\xC3\xA9", "/caf%C3%A9"},
        {std::string("/\x01\x7F\0", 4), "/%01%7F%00"},
        {"/already%20encoded%2f", "/already%20encoded%2f"}, // existing escapes kept
        {"/100%", "/100%25"},                               // a lone % is not an escape
        {"/50%zz", "/50%25zz"},
        {"/%4", "/%254"},
        {"!$'()*+,;=:@[]~", "!$'()*+,;=:@[]~"},
        {"/a{b}|c^`", "/a%7Bb%7D%7Cc%5E%60"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler::TrustedURL(c.input), c.want) << c.input;
    }
}

TEST(DateTexts, UseTheStoredOffset) {
    struct Case {
        store::Time time;
        std::string dashboard;
        std::string form;
        std::string machine;
    };

    // 2026-07-08 09:30:00 UTC
    constexpr std::int64_t kJuly8 = 1783503000;
    // The offset is added before the time is split into a date: 09:30 plus fifteen hours is 00:30
    // on 9 July, and minus nine and a half hours is exactly midnight of the 8th. The last case is
    // one second before 2025, and shows that seconds are cut off, not rounded up into the new
    // year.
    const std::vector<Case> cases = {
        {store::Utc(kJuly8),
         "Jul 8, 2026, 09:30 UTC",
         "2026-07-08T09:30",
         "2026-07-08T09:30+00:00"},
        // Fifteen hours east is already the next day; without an abbreviation
        // the offset names the zone.
        {store::Time{kJuly8, 0, 15 * 3600, "", std::nullopt},
         "Jul 9, 2026, 00:30 UTC+15:00",
         "2026-07-09T00:30",
         "2026-07-09T00:30+15:00"},
        // Ten hours west is still the day before.
        {store::Time{kJuly8, 0, -10 * 3600, "HST", std::nullopt},
         "Jul 7, 2026, 23:30 HST",
         "2026-07-07T23:30",
         "2026-07-07T23:30-10:00"},
        {store::Time{kJuly8, 0, -(9 * 3600 + 30 * 60), "", std::nullopt},
         "Jul 8, 2026, 00:00 UTC-09:30",
         "2026-07-08T00:00",
         "2026-07-08T00:00-09:30"},
        {store::Utc(0), "Jan 1, 1970, 00:00 UTC", "1970-01-01T00:00", "1970-01-01T00:00+00:00"},
        {store::Utc(1735689599),
         "Dec 31, 2024, 23:59 UTC",
         "2024-12-31T23:59",
         "2024-12-31T23:59+00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(handler::FormatDashboardDate(c.time), c.dashboard);
        EXPECT_EQ(handler::FormatFormDateTime(c.time), c.form);
        EXPECT_EQ(handler::FormatMachineDateTime(c.time), c.machine);
    }
}

TEST(EpisodeTexts, DurationsAndSizesReadAsPeopleSayThem) {
    // Hours appear from 3600 seconds on, and only then are minutes padded: 61 gives "1:01" but
    // 3723 gives "1:02:03". Hours do not roll over into days, so 108000 seconds read "30:00:00".
    const std::vector<std::pair<std::int64_t, std::string>> durations = {
        {0, "0:00"},
        {59, "0:59"},
        {61, "1:01"},
        {3599, "59:59"},
        {3600, "1:00:00"},
        {3723, "1:02:03"},
        {36000 * 3, "30:00:00"},
        {-5, "0:00"}, // a damaged row shows no negative time
    };
    for (const auto& [seconds, text] : durations) {
        EXPECT_EQ(handler::FormatDuration(seconds), text) << seconds;
    }
    // Units step by 1000, with one decimal below 100 and none from there on. The unit and the
    // decimals follow the rounded value: 99,950 would be 100.0 KB and so reads "100 KB", and
    // 999,500 would be 1000 KB and so reads "1.0 MB". GB is the largest unit, hence "5000 GB".
    const std::vector<std::pair<std::int64_t, std::string>> sizes = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1.0 KB"},
        {12'345, "12.3 KB"},
        {99'949, "99.9 KB"},
        {99'950, "100 KB"},
        {999'499, "999 KB"},
        {999'500, "1.0 MB"},
        {4'200'000, "4.2 MB"},
        {209'715'200, "210 MB"},
        {2'147'483'648, "2.1 GB"},
        {5'000'000'000'000, "5000 GB"},
    };
    for (const auto& [bytes, text] : sizes) {
        EXPECT_EQ(handler::FormatSize(bytes), text) << bytes;
    }
}

TEST(EpisodeTexts, CountsTakeTheSingularForOneOnly) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 downloads"},
        {1, "1 download"},
        {2, "2 downloads"},
        {11, "11 downloads"},
        {21, "21 downloads"}, // English has no "21 download"
    };
    for (const auto& [count, text] : cases) {
        // Both word forms are passed in, so no plural is derived from the singular.
        EXPECT_EQ(handler::CountOf(count, "download", "downloads"), text) << count;
    }
}

TEST(EpisodeTexts, StoredNamesLoseOnlyTheirUniquePrefix) {
    // Two cuts are made: the folder goes first, then digits followed by an underscore.
    // "v2_final.mp3" starts with a letter and "_x.mp3" has no digits, so both keep their full
    // name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"audio/1797809807167433586_big.mp3", "big.mp3"},
        {"images/1797809807167433586_art-work.png", "art-work.png"},
        // The covers are named by the user, with no time prefix.
        {"images/podcast7.png", "podcast7.png"},
        // Any run of digits before the first underscore counts as the prefix...
        {"audio/2024_recap", "recap"},
        // ...but a name is never emptied, and other names are shown as they are.
        {"audio/12345_", "12345_"},
        {"audio/_x.mp3", "_x.mp3"},
        {"audio/v2_final.mp3", "v2_final.mp3"},
        {"plain.mp3", "plain.mp3"},
        {"", ""},
    };
    for (const auto& [stored, shown] : cases) {
        EXPECT_EQ(handler::UploadedFileName(stored), shown) << stored;
    }
}

TEST(TemplatesParse, ReadsEveryEmbeddedPage) {
    auto templates = Templates::Parse();
    ASSERT_TRUE(templates.has_value()) << templates.error().message;
    for (const char* page : {"signin", "signup", "dashboard", "episode_form"}) {
        http::ResponseRecorder w;
        // Empty data is enough, because absent keys read as false or as nothing. This shows that a
        // page renders without any of its values.
        templates->Render(w, page, PageData());
        EXPECT_EQ(w.code(), 200) << page;
        EXPECT_TRUE(w.body.starts_with("<!DOCTYPE html>")) << page;
    }
}

TEST(TemplatesParse, RefusesATemplateThatDoesNotParse) {
    const std::array<assets::Asset, 2> files = {{
        {"template/good.html", "<p>{{Name}}</p>"},
        {"template/bad.html", "<p>{{#Open}} never closed</p>"},
    }};
    // One broken template fails the whole set, even though good.html parses, and the error has to
    // name the file to look at.
    auto templates = Templates::Parse(files);
    ASSERT_FALSE(templates.has_value());
    EXPECT_NE(templates.error().message.find("bad.html"), std::string::npos)
        << templates.error().message;
}

TEST(TemplatesParse, TakesOnlyTemplateHtmlFilesByBaseName) {
    const std::array<assets::Asset, 3> files = {{
        {"static/page.html", "{{#broken"}, // not a template: never parsed
        {"template/notes.txt", "{{#broken"},
        {"template/page.html", "page {{Name}}"},
    }};
    // Success alone proves that the two broken entries were passed over, since a broken template
    // that is read makes Parse fail.
    auto templates = Templates::Parse(files);
    ASSERT_TRUE(templates.has_value()) << templates.error().message;
    http::ResponseRecorder w;
    PageData data;
    data.set("Name", std::string("one"));
    // The page is asked for as "page": the folder and the ".html" ending are not part of its name.
    templates->Render(w, "page", data);
    EXPECT_EQ(w.body, "page one");
}

TEST(TemplatesRender, AnswersAnHtmlPage) {
    const std::array<assets::Asset, 1> files = {{{"template/hello.html", "<p>{{Name}}</p>\n"}}};
    auto templates = Templates::Parse(files);
    ASSERT_TRUE(templates.has_value());
    http::ResponseRecorder w;
    PageData data;
    data.set("Name", std::string("&'\"<+>"));
    templates->Render(w, "hello", data);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.sent_header().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body, "<p>&amp;&#39;&#34;&lt;&#43;&gt;</p>\n");
}

TEST(TemplatesRender, EmptyTextAndAbsentKeysReadAsFalse) {
    // Each key stands in a section and in its inverse, so exactly one side of a pair prints.
    // Outer.Inner checks the same for a dotted name, and {{.}} prints the current list item.
    const std::array<assets::Asset, 1> files = {{
        {"template/cond.html",
         "[{{#Text}}yes{{/Text}}{{^Text}}no{{/Text}}]"
         "[{{#Missing}}yes{{/Missing}}{{^Missing}}no{{/Missing}}]"
         "[{{#Outer.Inner}}yes{{/Outer.Inner}}{{^Outer.Inner}}no{{/Outer.Inner}}]"
         "[{{#List}}{{.}}{{/List}}{{^List}}none{{/List}}]"},
    }};
    auto templates = Templates::Parse(files);
    ASSERT_TRUE(templates.has_value());

    struct Case {
        std::string name;
        PageData data;
        std::string want;
    };

    // Missing is left unset here too, so the second bracket reads "[no]" in all three cases.
    PageData filled;
    filled.set("Text", std::string("x"));
    PageData outer;
    outer.set("Inner", std::string("y"));
    filled.set("Outer", outer);
    PageData list(PageData::type::list);
    list.push_back(std::string("a"));
    list.push_back(std::string("b"));
    filled.set("List", list);

    // Here the keys exist but hold an empty text or an empty list. The result must equal that of
    // the "nothing" case, where no key exists, so handlers may set empty values freely.
    PageData empty;
    empty.set("Text", std::string());
    PageData empty_outer;
    empty_outer.set("Inner", std::string());
    empty.set("Outer", empty_outer);
    empty.set("List", PageData(PageData::type::list));

    std::vector<Case> cases;
    cases.push_back({"filled", std::move(filled), "[yes][no][yes][ab]"});
    cases.push_back({"empty", std::move(empty), "[no][no][no][none]"});
    cases.push_back({"nothing", PageData(), "[no][no][no][none]"});
    for (const Case& c : cases) {
        http::ResponseRecorder w;
        // A new recorder for each case keeps the bodies apart; one template set serves them all.
        templates->Render(w, "cond", c.data);
        EXPECT_EQ(w.body, c.want) << c.name;
    }
}

TEST(TemplatesRender, AFailureKeepsWhatWasWrittenAndLogsOneLine) {
    const std::array<assets::Asset, 1> files = {
        {{"template/fails.html", "before {{Thing}} after"}}};
    auto templates = Templates::Parse(files);
    ASSERT_TRUE(templates.has_value());
    PageData data;
    // The engine refuses a render-taking lambda as a plain value: a render-time failure.
    data.set("Thing",
             kainjow::mustache::lambda2{[](const std::string&, const kainjow::mustache::renderer&) {
                 // This text must not reach the page: the body below ends before the tag.
                 return std::string("x");
             }});

    // Has to exist before the render, as the error line is written during it.
    StderrCapture capture;
    http::ResponseRecorder w;
    templates->Render(w, "fails", data);
    std::string log = capture.text();

    EXPECT_EQ(w.code(), 200);
    // The text before the failing tag stays and " after" is not written. The status remains 200,
    // so the log is the only sign of the failure.
    EXPECT_EQ(w.body, "before ");
    // "YYYY/MM/DD HH:MM:SS template error: fails: …\n"
    ASSERT_GE(log.size(), 20u);
    // The time stamp takes 19 characters, indexes 0 to 18, with its separators at 4, 7, 13 and 16.
    // The 23 characters from index 19 on must then be the fixed text and the page name. The length
    // check above keeps these reads in range.
    EXPECT_EQ(log[4], '/');
    EXPECT_EQ(log[7], '/');
    EXPECT_EQ(log[13], ':');
    EXPECT_EQ(log[16], ':');
    EXPECT_EQ(log.substr(19, 23), " template error: fails:");
    // One failure gives one line, so the error text itself may not bring a line break with it.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_TRUE(log.ends_with("\n"));

    // The failure stays with that render: the next one on the same set works.
    http::ResponseRecorder again;
    PageData fine;
    fine.set("Thing", std::string("ok"));
    templates->Render(again, "fails", fine);
    EXPECT_EQ(again.body, "before ok after");
}

TEST(TemplatesRender, AnUnknownPageIsLoggedNotCrashed) {
    auto templates = Templates::Parse();
    ASSERT_TRUE(templates.has_value());
    StderrCapture capture;
    http::ResponseRecorder w;
    // A name that is not in the set takes the same path as a failed render: an empty body, code
    // 200, and a log line with the name that was asked for.
    templates->Render(w, "nosuchpage", PageData());
    std::string log = capture.text();
    EXPECT_EQ(w.code(), 200);
    EXPECT_TRUE(w.body.empty());
    EXPECT_NE(log.find("template error: nosuchpage: "), std::string::npos) << log;
}

// A page large enough for overlapping renders, with titles that need escaping and episodes that
// differ, so that text from one place showing up in another would change the body.
handler::DashboardView bigDashboard() {
    handler::DashboardView view;
    view.PodcastTitle = "Night & Day";
    view.PodcastSlug = "night-day";
    view.PodcastAuthor = "Host";
    view.PodcastImageURL = "/uploads/images/cover.png";
    view.RSSURL = "http://localhost:8080/rss/night-day";
    for (int i = 1; i <= 50; ++i) {
        handler::epView episode;
        episode.ID = i;
        episode.Title = "Episode <" + std::to_string(i) + ">";
        episode.Description = "About things";
        // Audio goes to even numbers and images to multiples of three, which gives all four mixes:
        // episode 1 has neither, 2 only audio, 3 only an image, 6 both.
        episode.AudioPath = i % 2 == 0 ? "audio/ep.mp3" : "";
        episode.ImageURL = i % 3 == 0 ? "/uploads/images/ep.png" : "";
        // One day apart, from 9 July to 27 August 2026, so no two episodes show the same date.
        episode.PublishedAt = store::Utc(1783503000 + i * 86400);
        view.Episodes.push_back(episode);
    }
    // Set by hand, since no Paging is worked out here; it has to match the fifty episodes added
    // above.
    view.Page.Total = 50;
    return view;
}

TEST(TemplatesRender, ConcurrentRendersGiveTheSamePage) {
    auto templates = Templates::Parse();
    ASSERT_TRUE(templates.has_value());
    // The threads share this one data object and the one template set, and only read them. That
    // sharing is what the test is about.
    const PageData data = handler::DashboardData(bigDashboard());

    http::ResponseRecorder reference;
    templates->Render(reference, "dashboard", data);
    // Without this check, a render that broke the same way each time would still compare equal. It
    // stands before the threads start, because an ASSERT returns from the test and a thread left
    // unjoined would end the program.
    ASSERT_NE(reference.body.find("All Episodes (50)"), std::string::npos);

    constexpr int kThreads = 8;
    constexpr int kRenders = 100;
    // One slot for each thread, so counting needs no lock. The elements must stay separate
    // objects: a vector<bool> packs its bits together and would bring a data race.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it. The rest is taken by reference, which
        // holds because the threads are joined before those objects go away.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRenders; ++i) {
                http::ResponseRecorder w;
                // Alternates between two pages so that different templates of the set run at the
                // same time. Only the dashboard is compared: 50 of the 100 renders in each thread,
                // 400 in all.
                templates->Render(w, i % 2 == 0 ? "dashboard" : "episode_form", data);
                if (i % 2 == 0 && w.body != reference.body) {
                    ++mismatches[t];
                }
            }
        });
    }
    // The counts may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

} // namespace
