/*
 * Answers the statistics page and its CSV export from stored daily counts. ServeStats fixes the
 * day and the page, then fills a StatsView through loadPage and loadShow; StatsPageData turns that
 * view into template data without touching the store or the clock. The database is asked for rows
 * from a first day on, and the drawing code computes the same first day again to place each row in
 * its slot, so both sides must change together. All loads finish before output begins, which
 * leaves room to answer a failure with an error status.
 */
#include "handler/statistics.hpp"

#include "handler/failure.hpp"
#include "handler/session.hpp"
#include "handler/stats/counter.hpp"
#include "handler/stats/csv.hpp"
#include "handler/stats/drawing.hpp"
#include "handler/words.hpp"

#include <chrono>
#include <map>
#include <ranges>
#include <string>

namespace handler {

namespace {

// Both spans include today, so the first day is today minus 89 or minus 29. The labels in the
// drawings spell out 90 and 30 as text and do not follow these constants.
constexpr std::int64_t kChartDays = 90;
constexpr std::int64_t kSparkDays = 30;
constexpr std::int64_t kTopApps = 8;

PageData text(std::string_view value) {
    return PageData(std::string(value));
}

PageData number(std::int64_t value) {
    return PageData(std::to_string(value));
}

std::int64_t today() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return stats::UtcDay(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The last kSparkDays days of each of the page's episodes, oldest first.
std::map<std::int64_t, std::vector<std::int64_t>> recentDays(const StatsView& view) {
    std::map<std::int64_t, std::vector<std::int64_t>> recent;
    for (const store::Episode& episode : view.Episodes) {
        // Each episode starts with a full row of zeros, so days without downloads still take their
        // place in the sparkline, and the at() in episodeRows finds an entry for every episode of
        // the page.
        recent[episode.ID].assign(kSparkDays, 0);
    }
    for (const store::EpisodeDayCount& row : view.RecentDays) {
        const auto day = stats::DayNumber(row.Day);
        auto found = recent.find(row.EpisodeID);
        // Rows whose day cannot be read, or whose episode is not on this page, are left out.
        if (!day || found == recent.end()) {
            continue;
        }
        // Slot 0 is the oldest day. With Today at 20000, day 19971 goes to slot 0 and day 20000 to
        // slot 29, while day 19970 gives -1 and is dropped.
        const std::int64_t slot = *day - (view.Today - kSparkDays + 1);
        if (slot >= 0 && slot < kSparkDays) {
            found->second[static_cast<std::size_t>(slot)] += row.Downloads;
        }
    }
    return recent;
}

PageData episodeRows(const StatsView& view) {
    // Indexed by episode so that the rows below follow the order of view.Episodes, whatever order
    // the sums came in.
    std::map<std::int64_t, store::Store::EpisodeSums> sums;
    for (const store::Store::EpisodeSums& s : view.Sums) {
        sums[s.EpisodeID] = s;
    }
    const std::map<std::int64_t, std::vector<std::int64_t>> recent = recentDays(view);
    PageData rows(PageData::type::list);
    for (const store::Episode& episode : view.Episodes) {
        // For an episode without sums, operator[] adds a value-initialized record here; at() would
        // throw instead.
        const store::Store::EpisodeSums& s = sums[episode.ID];
        const std::vector<std::int64_t>& days = recent.at(episode.ID);
        // Added up only for the sparkline's label, which gives the total in words.
        std::int64_t last_month = 0;
        for (const std::int64_t n : days) {
            last_month += n;
        }
        PageData row;
        row["Title"] = text(episode.Title);
        row["FirstDay"] = number(s.FirstDay);
        row["FirstWeek"] = number(s.FirstWeek);
        row["FirstMonth"] = number(s.FirstMonth);
        row["AllTime"] = number(s.AllTime);
        row["Sparkline"] =
            text(stats::Sparkline(days,
                                  "Daily downloads of " + episode.Title +
                                      ", last 30 days: " + std::to_string(last_month)));
        rows.push_back(row);
    }
    return rows;
}

struct PodcastTotals {
    std::vector<stats::ChartDay> days;
    std::int64_t downloads = 0;
    std::int64_t bot_hits = 0;
    std::int64_t early = 0;
};

// Lays out one slot for each day of the chart, oldest first, then adds the stored rows to them.
// Days without a row stay at zero, so the chart and the table have no gaps.
PodcastTotals podcastTotals(const StatsView& view) {
    PodcastTotals totals;
    const std::int64_t first = view.Today - kChartDays + 1;
    for (std::int64_t day = first; day <= view.Today; ++day) {
        totals.days.push_back({stats::DayText(day), 0, 0});
    }
    // The pointers it returns stay valid because the vector no longer grows once the loop above
    // has filled it. A day that is unreadable or outside the span gives nullptr.
    const auto slotOf = [&](std::string_view text_day) -> stats::ChartDay* {
        const auto day = stats::DayNumber(text_day);
        if (!day || *day < first || *day > view.Today) {
            return nullptr;
        }
        return &totals.days[static_cast<std::size_t>(*day - first)];
    };
    // The totals grow only together with a slot, so the download figure equals the sum of the days
    // drawn. Bot hits and early downloads have no place in the chart and are kept as totals alone.
    for (const store::Store::ShowDay& row : view.ShowDays) {
        if (stats::ChartDay* slot = slotOf(row.Day)) {
            slot->downloads += row.Downloads;
            totals.downloads += row.Downloads;
            totals.bot_hits += row.BotHits;
            totals.early += row.EarlyDownloads;
        }
    }
    for (const store::PodcastDayCount& row : view.PodcastDays) {
        if (stats::ChartDay* slot = slotOf(row.Day)) {
            slot->listeners += row.Listeners;
        }
    }
    return totals;
}

// 503 with Retry-After while the database is held by another program (a
// backup, the sqlite3 shell) and any load found it so, else 500 with `text`.
template <class... Loaded>
void serveLoadFailure(http::ResponseWriter& w, std::string_view text, const Loaded&... loaded) {
    // The test of !loaded must come first: error() may be called only on a result that holds no
    // value.
    if (((!loaded && StoreUnavailable(loaded.error())) || ...)) {
        ServeUnavailable(w);
        return;
    }
    http::error(w, text, 500);
}

// The page's episodes and their counts.
store::Result<void> loadPage(store::Store& store, std::int64_t user_id, StatsView& view) {
    // Leaves the episode lists empty without asking the store. This counts as success, so
    // ServeStats goes on to load the show's figures and such a page still has its chart.
    if (view.Page.PastTheEnd()) {
        return {};
    }
    auto episodes = store.EpisodePage(user_id, kEpisodesPerPage, view.Page.Offset());
    if (!episodes) {
        return std::unexpected(std::move(episodes.error()));
    }
    view.Episodes = std::move(*episodes);
    std::vector<store::Store::LaunchDay> launches;
    std::vector<std::int64_t> ids;
    for (const store::Episode& episode : view.Episodes) {
        // Downloads in the first N days count from the UTC day of publication on.
        launches.push_back(
            {.EpisodeID = episode.ID,
             .Day = stats::DayText(stats::UtcDay(episode.PublishedAt.seconds * 1000))});
        ids.push_back(episode.ID);
    }
    auto sums = store.EpisodeDownloadSums(launches);
    // The first day asked for is the one recentDays puts in slot 0.
    auto recent = store.RecentEpisodeDays(ids, stats::DayText(view.Today - kSparkDays + 1));
    if (!sums || !recent) {
        return std::unexpected(!sums ? std::move(sums.error()) : std::move(recent.error()));
    }
    view.Sums = std::move(*sums);
    view.RecentDays = std::move(*recent);
    return {};
}

// The whole show's figures, the same on every page.
store::Result<void> loadShow(store::Store& store, std::int64_t user_id, StatsView& view) {
    const std::string first_day = stats::DayText(view.Today - kChartDays + 1);
    auto show_days = store.ShowDays(user_id, first_day);
    auto podcast_days = store.PodcastDays(user_id, first_day);
    auto apps = store.TopApps(user_id, first_day, kTopApps);
    if (!show_days) {
        return std::unexpected(std::move(show_days.error()));
    }
    if (!podcast_days) {
        return std::unexpected(std::move(podcast_days.error()));
    }
    if (!apps) {
        return std::unexpected(std::move(apps.error()));
    }
    // The view is filled only after all three loads have succeeded, so a failure leaves its show
    // figures as they were.
    view.ShowDays = std::move(*show_days);
    view.PodcastDays = std::move(*podcast_days);
    view.Apps = std::move(*apps);
    return {};
}

} // namespace

// Page links are not set here, as they need the templates: ServeStats adds them with AddPageLinks
// before rendering.
PageData StatsPageData(const StatsView& view) {
    PageData data;
    data["PodcastTitle"] = text(view.PodcastTitle);
    data["Episodes"] = episodeRows(view);
    // Taken from the show's total and not from the page's list, which is also empty on a page past
    // the end.
    data["HasEpisodes"] = PageData(view.Page.Total > 0);
    data["EpisodeCount"] = number(view.Page.Total);
    data["PastTheEnd"] = PageData(view.Page.PastTheEnd());

    const PodcastTotals totals = podcastTotals(view);
    data["Chart"] = text(stats::DailyChart(
        totals.days, "Daily downloads and listeners, last 90 days", "podcast-chart"));
    PageData days(PageData::type::list);
    // Newest first: the table is read for the recent days.
    for (const auto& day : std::views::reverse(totals.days)) {
        PageData row;
        row["Date"] = text(day.date);
        row["Downloads"] = number(day.downloads);
        row["Listeners"] = number(day.listeners);
        days.push_back(row);
    }
    data["Days"] = std::move(days);
    data["Downloads90"] = number(totals.downloads);
    data["Downloads90Noun"] = text(NounFor(totals.downloads, "download", "downloads"));
    data["BotHits90"] = number(totals.bot_hits);
    data["BotHits90Noun"] = text(NounFor(totals.bot_hits, "bot hit", "bot hits"));
    data["Early"] = number(totals.early);
    data["EarlyNoun"] = text(NounFor(totals.early, "download", "downloads"));

    PageData apps(PageData::type::list);
    for (const store::AppTotal& app : view.Apps) {
        PageData row;
        row["Name"] = text(app.App);
        row["Downloads"] = number(app.Downloads);
        apps.push_back(row);
    }
    data["Apps"] = std::move(apps);
    data["HasApps"] = PageData(!view.Apps.empty());
    return data;
}

// With no lines the result is the header record alone. Titles go through AppendCsvRecord like the
// other fields, so no field is joined by hand.
std::string DownloadsCSV(const std::vector<store::DownloadLine>& lines) {
    std::string out;
    stats::AppendCsvRecord(out, {"date", "episode_id", "episode_title", "downloads"});
    for (const store::DownloadLine& line : lines) {
        stats::AppendCsvRecord(out,
                               {line.Day,
                                std::to_string(line.EpisodeID),
                                line.EpisodeTitle,
                                std::to_string(line.Downloads)});
    }
    return out;
}

// On false the 405 answer has already been written, and the caller must return without writing
// more.
bool StatsHandler::readyToRead(http::ResponseWriter& w, const http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
        w.header().set("Allow", "GET, HEAD");
        http::error(w, "method not allowed", 405);
        return false;
    }
    // What was downloaded a moment ago is on the page, not a few seconds later.
    if (stats_ != nullptr) {
        stats_->Sync();
    }
    return true;
}

void StatsHandler::ServeStats(http::ResponseWriter& w, http::Request& r) {
    if (!readyToRead(w, r)) {
        return;
    }
    auto user = store_.GetUser(UserIDFromContext(r));
    if (!user) {
        serveLoadFailure(w, "user not found", user);
        return;
    }
    auto total = store_.CountEpisodes(user->ID);
    if (!total) {
        serveLoadFailure(w, "failed to load statistics", total);
        return;
    }
    StatsView view;
    // Read once per request, so that the queries and the drawing agree on the day even if midnight
    // UTC passes in between.
    view.Today = today();
    view.PodcastTitle = user->PodcastTitle.empty() ? "Echomill" : user->PodcastTitle;
    // Needs the episode count from above: loadPage relies on this paging for its offset and its
    // check for a page past the end.
    view.Page = PagingFor(r, "/stats", *total);
    store::Result<void> loaded = loadPage(store_, user->ID, view);
    // The show is loaded only if the page was, so `loaded` holds the first failure.
    if (loaded) {
        loaded = loadShow(store_, user->ID, view);
    }
    if (!loaded) {
        serveLoadFailure(w, "failed to load statistics", loaded);
        return;
    }
    PageData data = StatsPageData(view);
    AddPageLinks(templates_, data, view.Page);
    templates_.Render(w, "stats", data);
}

void StatsHandler::ServeCSV(http::ResponseWriter& w, http::Request& r) {
    if (!readyToRead(w, r)) {
        return;
    }
    auto lines = store_.DownloadLines(UserIDFromContext(r));
    if (!lines) {
        serveLoadFailure(w, "failed to load statistics", lines);
        return;
    }
    // The whole export is built in memory first, which gives the exact Content-Length.
    const std::string body = DownloadsCSV(*lines);
    // The header=present parameter tells the reader that the first record holds column names, as
    // DownloadsCSV writes it.
    w.header().set("Content-Type", "text/csv; charset=utf-8; header=present");
    w.header().set("Content-Disposition", "attachment; filename=\"downloads.csv\"");
    // The figures belong to a signed-in user, so caches are told to keep no copy.
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.write_header(200);
    (void)w.write(body);
}

} // namespace handler
