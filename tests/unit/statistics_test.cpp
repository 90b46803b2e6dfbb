// What the statistics page and the export show for stored counts.
#include "handler/statistics.hpp"

#include "handler/stats/counter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using handler::StatsView;

// Builds one fixed StatsView and checks the page data made from it, then tests the CSV export and
// the day conversions on their own. The view's dated rows hang on kPublishedDay through day(), so
// they move together with it, and value() reads the resulting texts back out of the page data.
// Expected totals are sums over the rows in view() and must be changed along with them.
constexpr std::int64_t kPublishedDay = 20800;                          // 2026-12-13
constexpr std::int64_t kPublished = kPublishedDay * 86400 + 20 * 3600; // 20:00 UTC that day

// Offsets may be negative: day(-1) is the eve of publication, while day(8) is day number 20808, or
// 2026-12-21.
std::string day(std::int64_t offset) {
    return handler::stats::DayText(kPublishedDay + offset);
}

StatsView view() {
    StatsView v;
    v.PodcastTitle = "Night Shift";
    // With today at offset 45, offset 10 lies outside the last thirty days but inside the last
    // ninety, which lets the tests tell the two windows apart.
    v.Today = kPublishedDay + 45;
    store::Episode pilot;
    pilot.ID = 7;
    pilot.Title = "Pilot";
    pilot.PublishedAt = store::Utc(kPublished);
    v.Episodes = {pilot};
    v.Page.Total = 1;
    // As the store sums them from the publication day on.
    v.Sums = {{.EpisodeID = 7, .FirstDay = 3, .FirstWeek = 5, .FirstMonth = 9, .AllTime = 10}};
    v.RecentDays = {{7, 1, day(40), 1, 0, 5}, {7, 1, day(10), 4, 0, 0}}; // the second: too old
    // Pilot's share of these rows is 3, 2, 4 and 1, which add up step by step to the 3, 5, 9 and
    // 10 in Sums. Those are written by hand, so an edit here does not reach them.
    v.ShowDays = {
        {.Day = day(-1), .Downloads = 0, .EarlyDownloads = 2, .BotHits = 0}, // before publication
        {.Day = day(0), .Downloads = 3, .EarlyDownloads = 0, .BotHits = 1},
        {.Day = day(3), .Downloads = 2, .EarlyDownloads = 0, .BotHits = 0},
        {.Day = day(10), .Downloads = 4, .EarlyDownloads = 0, .BotHits = 0},
        // Pilot's 1 and 8 of an episode deleted since.
        {.Day = day(40), .Downloads = 9, .EarlyDownloads = 0, .BotHits = 5},
    };
    v.PodcastDays = {{1, day(40), 2}};
    v.Apps = {{"Overcast", 6}, {"AntennaPod", 4}};
    return v;
}

// An absent key and a value that is not a string both give "(missing)", so a wrong shape shows up
// as a readable mismatch.
std::string value(const handler::PageData& data, const std::string& key) {
    const handler::PageData* found = data.get(key);
    return found != nullptr && found->is_string() ? found->string_value() : "(missing)";
}

TEST(StatisticsPage, ShowsEachEpisodesSumsAndItsLastThirtyDays) {
    const handler::PageData data = handler::StatsPageData(view());
    const auto& episodes = data.get("Episodes")->list_value();
    ASSERT_EQ(episodes.size(), 1u);
    EXPECT_EQ(value(episodes[0], "Title"), "Pilot");
    EXPECT_EQ(value(episodes[0], "FirstDay"), "3");
    EXPECT_EQ(value(episodes[0], "FirstWeek"), "5");
    EXPECT_EQ(value(episodes[0], "FirstMonth"), "9");
    EXPECT_EQ(value(episodes[0], "AllTime"), "10");
    // The closing quote pins the end of the number, so 10 would not pass for 1. Counting the row
    // at offset 10 too would give 1 + 4 = 5.
    EXPECT_NE(value(episodes[0], "Sparkline").find("last 30 days: 1\""), std::string::npos);
}

TEST(StatisticsPage, PodcastFiguresCoverNinetyDaysWithATextEquivalent) {
    const handler::PageData data = handler::StatsPageData(view());
    // Downloads are 0 + 3 + 2 + 4 + 9 = 18, with the 2 early ones reported apart; bot hits are 0 +
    // 1 + 0 + 0 + 5 = 6.
    EXPECT_EQ(value(data, "Downloads90"), "18");
    EXPECT_EQ(value(data, "Downloads90Noun"), "downloads");
    EXPECT_EQ(value(data, "BotHits90"), "6");
    EXPECT_EQ(value(data, "BotHits90Noun"), "bot hits");
    EXPECT_EQ(value(data, "Early"), "2");
    EXPECT_EQ(value(data, "EarlyNoun"), "downloads");
    const auto& days = data.get("Days")->list_value();
    // ShowDays has five rows, yet every day of the window gets an entry, newest first, so index 5
    // is offset 45 - 5 = 40.
    ASSERT_EQ(days.size(), 90u);
    EXPECT_EQ(value(days[0], "Date"), day(45));
    EXPECT_EQ(value(days[5], "Date"), day(40));
    EXPECT_EQ(value(days[5], "Downloads"), "9");
    EXPECT_EQ(value(days[5], "Listeners"), "2");
    EXPECT_NE(value(data, "Chart").find("18 downloads in 90 days"), std::string::npos);
    const auto& apps = data.get("Apps")->list_value();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(value(apps[0], "Name"), "Overcast");
}

TEST(StatisticsPage, ExportHasTheHeaderAndQuotedTitles) {
    // The comma and quotes in the first title force a quoted field with its inner quotes doubled;
    // the title starting with = gets a leading apostrophe instead.
    const std::string csv = handler::DownloadsCSV({{"2026-12-13", 7, "Pilot, part \"1\"", 3},
                                                   {"2026-12-14", 8, "Second", 1},
                                                   {"2026-12-14", 9, "=2+5", 2}});
    EXPECT_EQ(csv,
              "date,episode_id,episode_title,downloads\r\n"
              "2026-12-13,7,\"Pilot, part \"\"1\"\"\",3\r\n"
              "2026-12-14,8,Second,1\r\n"
              "2026-12-14,9,'=2+5,2\r\n")
        << "a title a spreadsheet would run as a formula is text";
    EXPECT_EQ(handler::DownloadsCSV({}), "date,episode_id,episode_title,downloads\r\n");
}

TEST(StatisticsPage, DayTextsReadBack) {
    EXPECT_EQ(handler::stats::DayText(20808), "2026-12-21");
    EXPECT_EQ(handler::stats::DayNumber("2026-12-21"), 20808);
    EXPECT_EQ(handler::stats::DayNumber("1970-01-01"), 0);
    // Impossible dates are refused, not rolled over: 30 February does not turn into 2 March.
    for (const char* bad :
         {"", "2026-13-01", "2026-02-30", "2026/12/21", "26-12-21", "2026-12-2x"}) {
        EXPECT_FALSE(handler::stats::DayNumber(bad)) << bad;
    }
}

} // namespace
