// Publication times with the real server: a scheduled episode joins the
// feed at its time with nobody acting, a draft only once published, and a
// time typed in the show's zone is stored as the instant it names, shown
// back as typed, and refused where the clocks skip or repeat it.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace itest {
namespace {

constexpr std::string_view kLink = "http://podcasts.example";

bool has(std::string_view body, std::string_view text) {
    return body.find(text) != std::string_view::npos;
}

// The stored text of a Unix time, as the server writes one in UTC.
std::string storedText(std::time_t at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", &utc);
    return text;
}

class ScheduleStories : public ::testing::Test {
protected:
    ScheduleStories()
        : server_({.env = {{"ECHOMILL_LINK", std::string(kLink)}}})
        , podcaster_(server_) {}

    void SetUp() override {
        ASSERT_TRUE(podcaster_.sign_up("ada@example.com", "correct horse"));
        ASSERT_EQ(saveSettings({{"podcast_title", "Later"}, {"podcast_slug", "later"}}).status,
                  303);
    }

    Response saveSettings(const std::vector<std::pair<std::string, std::string>>& fields) {
        Multipart form;
        for (const auto& [name, value] : fields) {
            form.field(name, value);
        }
        form.file("podcast_image", "", "");
        return podcaster_.post_multipart("/settings", form);
    }

    Multipart episodeForm(std::string_view title, std::string_view published_at, bool draft) {
        Multipart form;
        form.field("title", title)
            .field("description", "")
            .file("audio_file", "episode.mp3", samples::Mp3(1), "audio/mpeg")
            .file("image_file", "", "", "image/png")
            .field("published_at", published_at);
        if (draft) {
            form.field("draft", "1");
        }
        return form;
    }

    Response create(std::string_view title, std::string_view published_at, bool draft = false) {
        return podcaster_.post_multipart("/episodes/new", episodeForm(title, published_at, draft));
    }

    Response edit(const std::string& id,
                  std::string_view title,
                  std::string_view published_at,
                  bool draft = false) {
        return podcaster_.post_multipart("/episodes/edit?id=" + id,
                                         episodeForm(title, published_at, draft));
    }

    std::string feed() {
        const Response response = server_.get("/rss/later");
        EXPECT_EQ(response.status, 200) << response;
        return response.body;
    }

    std::string idOf(std::string_view title) {
        return TestDb(server_.db_path())
            .scalar("SELECT id FROM episodes WHERE title = '" + std::string(title) + "'")
            .value_or("");
    }

    std::string storedTime(std::string_view title) {
        return TestDb(server_.db_path())
            .scalar("SELECT published_at FROM episodes WHERE title = '" + std::string(title) + "'")
            .value_or("");
    }

    EchomillServer server_;
    Browser podcaster_;
};

// The feed is kept between polls; the episode's time passing is no change
// to any row, yet the poll one second after it finds the episode.
TEST_F(ScheduleStories, AScheduledEpisodeJoinsTheFeedOneSecondAfterItsTime) {
    ASSERT_EQ(create("Out now", "2026-07-08T09:30").header("Location"),
              "/?success=episode+created");
    const Response scheduled = create("Next year", "2099-01-01T09:00");
    EXPECT_EQ(scheduled.header("Location"), "/?success=episode+scheduled");
    // Another program (or a row from before scheduling existed) with a time
    // a moment from now.
    const std::time_t due = std::time(nullptr) + 2;
    TestDb(server_.db_path())
        .insert_episode(
            {.user_id =
                 std::stoll(TestDb(server_.db_path()).scalar("SELECT id FROM users").value_or("0")),
             .title = "Soon",
             .description = {},
             .audio_path = "audio/soon.mp3",
             .image_path = {},
             .published_at = storedText(due)});

    std::string body = feed();
    EXPECT_TRUE(has(body, "<title>Out now</title>"));
    EXPECT_FALSE(has(body, "<title>Soon</title>"));
    EXPECT_FALSE(has(body, "<title>Next year</title>"));
    const Response dashboard = podcaster_.get("/");
    EXPECT_TRUE(has(dashboard.body,
                    "Scheduled for</strong> <time class=\"ep-published\" "
                    "datetime=\"2099-01-01T09:00&#43;00:00\">Jan 1, 2099, 09:00 "
                    "UTC</time>"))
        << dashboard;

    std::this_thread::sleep_until(std::chrono::system_clock::from_time_t(due + 1));
    body = feed();
    EXPECT_TRUE(has(body, "<title>Soon</title>")) << body;
    EXPECT_TRUE(has(body, "<title>Out now</title>"));
    EXPECT_FALSE(has(body, "<title>Next year</title>"));
}

TEST_F(ScheduleStories, ADraftStaysOutOfTheFeedUntilPublishedFromItsEditPage) {
    ASSERT_EQ(create("Unfinished", "2026-07-08T09:30", true).header("Location"),
              "/?success=draft+saved");
    const std::string id = idOf("Unfinished");
    ASSERT_FALSE(id.empty());
    EXPECT_FALSE(has(feed(), "<title>Unfinished</title>"));
    EXPECT_TRUE(has(podcaster_.get("/").body, "<strong class=\"ep-status\">Draft</strong>"));
    const Response page = podcaster_.get("/episodes/edit?id=" + id);
    EXPECT_TRUE(has(page.body, ">Publish Episode</button>"));
    EXPECT_TRUE(has(page.body, ">Save as draft</button>"));

    // Saved again as a draft, it stays one.
    ASSERT_EQ(edit(id, "Unfinished", "2026-07-08T09:30", true).status, 303);
    EXPECT_FALSE(has(feed(), "<title>Unfinished</title>"));

    ASSERT_EQ(edit(id, "Finished", "2026-07-08T09:30").status, 303);
    EXPECT_TRUE(has(feed(), "<title>Finished</title>"));
    // Published, it offers no way back into drafts by mistake.
    EXPECT_FALSE(has(podcaster_.get("/episodes/edit?id=" + id).body, "Save as draft"));
    ASSERT_EQ(edit(id, "Finished", "2026-07-08T09:30", true).status, 303);
    EXPECT_TRUE(has(feed(), "<title>Finished</title>"));
}

// What the podcaster types is the time on the show's clocks; it is stored
// as the instant it names (in UTC, in the stored format), shown back as
// typed, and the feed dates it as that same instant.
TEST_F(ScheduleStories, ATimeTypedInTheShowsZoneIsStoredAsTheInstantItNames) {
    struct Case {
        std::string zone;
        std::string typed;
        std::string stored;
        std::string dashboard;
        std::string pub_date;
    };

    const std::vector<Case> cases = {
        {"Asia/Tokyo",
         "2026-07-08T15:24",
         "2026-07-08 06:24:00 +0000 UTC",
         "Jul 8, 2026, 15:24 JST",
         "Wed, 08 Jul 2026 06:24:00 +0000"},
        {"America/New_York",
         "2026-07-08T02:24",
         "2026-07-08 06:24:00 +0000 UTC",
         "Jul 8, 2026, 02:24 EDT",
         "Wed, 08 Jul 2026 06:24:00 +0000"},
        {"America/New_York",
         "2026-01-15T07:00",
         "2026-01-15 12:00:00 +0000 UTC",
         "Jan 15, 2026, 07:00 EST",
         "Thu, 15 Jan 2026 12:00:00 +0000"},
        // Either side of the spring change, and just after the autumn one.
        {"America/New_York",
         "2026-03-08T01:59",
         "2026-03-08 06:59:00 +0000 UTC",
         "Mar 8, 2026, 01:59 EST",
         "Sun, 08 Mar 2026 06:59:00 +0000"},
        {"America/New_York",
         "2026-03-08T03:00",
         "2026-03-08 07:00:00 +0000 UTC",
         "Mar 8, 2026, 03:00 EDT",
         "Sun, 08 Mar 2026 07:00:00 +0000"},
        {"America/New_York",
         "2026-11-01T02:00",
         "2026-11-01 07:00:00 +0000 UTC",
         "Nov 1, 2026, 02:00 EST",
         "Sun, 01 Nov 2026 07:00:00 +0000"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone + " " + c.typed);
        ASSERT_EQ(saveSettings({{"podcast_time_zone", c.zone}}).header("Location"),
                  "/?success=podcast+settings+saved");
        const std::string title = "Episode " + std::to_string(++n);
        ASSERT_EQ(create(title, c.typed).status, 303);
        EXPECT_EQ(storedTime(title), c.stored);
        const Response page = podcaster_.get("/episodes/edit?id=" + idOf(title));
        EXPECT_TRUE(has(page.body, "value=\"" + c.typed + "\" data-time-zone=\"" + c.zone + "\""))
            << page;
        EXPECT_TRUE(has(podcaster_.get("/").body, c.dashboard));
        EXPECT_TRUE(has(feed(), "<pubDate>" + c.pub_date + "</pubDate>"));
        // Sent back unchanged, the time keeps its instant.
        ASSERT_EQ(edit(idOf(title), title, c.typed).status, 303);
        EXPECT_EQ(storedTime(title), c.stored);
    }
}

// Across a daylight-saving change a time the clocks skip, or pass twice,
// names no single instant: the form says so and nothing is stored.
TEST_F(ScheduleStories, ATimeTheClocksSkipOrRepeatIsRefusedWithAMessage) {
    ASSERT_EQ(saveSettings({{"podcast_time_zone", "America/New_York"}}).status, 303);

    struct Case {
        std::string typed;
        std::string message;
    };

    const std::vector<Case> cases = {
        {"2026-03-08T02:30",
         "02:30 on 2026-03-08 does not exist in America/New_York: the clocks skip it when they "
         "change from EST to EDT."},
        {"2026-11-01T01:30",
         "01:30 on 2026-11-01 happens twice in America/New_York: once in EDT and again in EST, "
         "when the clocks go back."},
        // Past the years the stored text holds, once in UTC.
        {"9999-12-31T23:59", "Published At must fall within the years 0000 to 9999 in UTC."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const Response refused = create("Unclear", c.typed);
        EXPECT_EQ(refused.status, 200);
        EXPECT_TRUE(has(refused.body, "<div class=\"flash flash-error\">" + c.message + "</div>"))
            << refused;
        EXPECT_TRUE(has(refused.body, "value=\"" + c.typed + "\""));
        EXPECT_TRUE(has(refused.body, "aria-invalid=\"true\">")) << "the time field is marked";
        EXPECT_EQ(idOf("Unclear"), "") << "nothing stored";
    }
    // An edit to such a time is refused too, and the row keeps its time.
    ASSERT_EQ(create("Clear", "2026-03-08T01:00").status, 303);
    const Response refused = edit(idOf("Clear"), "Clear", "2026-03-08T02:30");
    EXPECT_TRUE(has(refused.body, cases.front().message)) << refused;
    EXPECT_EQ(storedTime("Clear"), "2026-03-08 06:00:00 +0000 UTC");
}

TEST_F(ScheduleStories, OnlyAZoneOfTheListIsSaved) {
    EXPECT_EQ(saveSettings({{"podcast_time_zone", "Mars/Olympus_Mons"}}).header("Location"),
              "/?error=unknown+time+zone");
    EXPECT_EQ(saveSettings({{"podcast_time_zone", "../../../etc/passwd"}}).header("Location"),
              "/?error=unknown+time+zone");
    EXPECT_EQ(TestDb(server_.db_path()).scalar("SELECT podcast_time_zone FROM users"), "");
    // Until one is saved, UTC is selected and the browser's is proposed.
    const std::string dashboard = podcaster_.get("/").body;
    EXPECT_TRUE(has(dashboard, "data-propose-browser-zone"));
    EXPECT_TRUE(has(dashboard, "<option value=\"UTC\" selected>UTC</option>"));
    ASSERT_EQ(saveSettings({{"podcast_time_zone", "Europe/Berlin"}}).status, 303);
    EXPECT_TRUE(
        has(podcaster_.get("/").body, "<option value=\"Europe/Berlin\" selected>Europe/Berlin"));
}

} // namespace
} // namespace itest
