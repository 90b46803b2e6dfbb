#include "handler/statistics.hpp"

#include "handler/failure.hpp"
#include "handler/session.hpp"
#include "handler/stats/counter.hpp"
#include "handler/stats/csv.hpp"
#include "handler/stats/drawing.hpp"

#include <chrono>
#include <map>
#include <ranges>
#include <string>

namespace handler {

namespace {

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

struct EpisodeTotals {
    std::int64_t first_day = 0;
    std::int64_t first_week = 0;
    std::int64_t first_month = 0;
    std::int64_t all_time = 0;
    std::vector<std::int64_t> recent; // the last kSparkDays days, oldest first
};

// Downloads in the first N days count from the UTC day of publication on.
std::map<std::int64_t, EpisodeTotals> episodeTotals(const StatsView& view) {
    std::map<std::int64_t, std::int64_t> published_day;
    std::map<std::int64_t, EpisodeTotals> totals;
    for (const store::Episode& episode : view.Episodes) {
        published_day[episode.ID] = stats::UtcDay(episode.PublishedAt.seconds * 1000);
        totals[episode.ID].recent.assign(kSparkDays, 0);
    }
    for (const store::EpisodeDayCount& row : view.EpisodeDays) {
        const auto day = stats::DayNumber(row.Day);
        auto found = totals.find(row.EpisodeID);
        if (!day || found == totals.end()) {
            continue;
        }
        EpisodeTotals& t = found->second;
        const std::int64_t age = *day - published_day[row.EpisodeID];
        t.all_time += row.Downloads;
        t.first_day += age >= 0 && age < 1 ? row.Downloads : 0;
        t.first_week += age >= 0 && age < 7 ? row.Downloads : 0;
        t.first_month += age >= 0 && age < 30 ? row.Downloads : 0;
        const std::int64_t slot = *day - (view.Today - kSparkDays + 1);
        if (slot >= 0 && slot < kSparkDays) {
            t.recent[static_cast<std::size_t>(slot)] += row.Downloads;
        }
    }
    return totals;
}

PageData episodeRows(const StatsView& view) {
    const std::map<std::int64_t, EpisodeTotals> totals = episodeTotals(view);
    PageData rows(PageData::type::list);
    for (const store::Episode& episode : view.Episodes) {
        const EpisodeTotals& t = totals.at(episode.ID);
        std::int64_t recent = 0;
        for (const std::int64_t n : t.recent) {
            recent += n;
        }
        PageData row;
        row["Title"] = text(episode.Title);
        row["FirstDay"] = number(t.first_day);
        row["FirstWeek"] = number(t.first_week);
        row["FirstMonth"] = number(t.first_month);
        row["AllTime"] = number(t.all_time);
        row["Sparkline"] = text(stats::Sparkline(t.recent,
                                                 "Daily downloads of " + episode.Title +
                                                     ", last 30 days: " + std::to_string(recent)));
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

PodcastTotals podcastTotals(const StatsView& view) {
    PodcastTotals totals;
    const std::int64_t first = view.Today - kChartDays + 1;
    for (std::int64_t day = first; day <= view.Today; ++day) {
        totals.days.push_back({stats::DayText(day), 0, 0});
    }
    const auto slotOf = [&](std::string_view text_day) -> stats::ChartDay* {
        const auto day = stats::DayNumber(text_day);
        if (!day || *day < first || *day > view.Today) {
            return nullptr;
        }
        return &totals.days[static_cast<std::size_t>(*day - first)];
    };
    for (const store::EpisodeDayCount& row : view.EpisodeDays) {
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
    if (((!loaded && StoreUnavailable(loaded.error())) || ...)) {
        ServeUnavailable(w);
        return;
    }
    http::error(w, text, 500);
}

} // namespace

PageData StatsPageData(const StatsView& view) {
    PageData data;
    data["PodcastTitle"] = text(view.PodcastTitle);
    data["Episodes"] = episodeRows(view);
    data["HasEpisodes"] = PageData(!view.Episodes.empty());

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
    data["BotHits90"] = number(totals.bot_hits);
    data["Early"] = number(totals.early);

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
    StatsView view;
    view.Today = today();
    view.PodcastTitle = user->PodcastTitle.empty() ? "Echomill" : user->PodcastTitle;
    auto episodes = store_.ListEpisodes(user->ID);
    auto episode_days = store_.EpisodeDays(user->ID);
    const std::string first_day = stats::DayText(view.Today - kChartDays + 1);
    auto podcast_days = store_.PodcastDays(user->ID, first_day);
    auto apps = store_.TopApps(user->ID, first_day, kTopApps);
    if (!episodes || !episode_days || !podcast_days || !apps) {
        serveLoadFailure(
            w, "failed to load statistics", episodes, episode_days, podcast_days, apps);
        return;
    }
    view.Episodes = std::move(*episodes);
    view.EpisodeDays = std::move(*episode_days);
    view.PodcastDays = std::move(*podcast_days);
    view.Apps = std::move(*apps);
    templates_.Render(w, "stats", StatsPageData(view));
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
    const std::string body = DownloadsCSV(*lines);
    w.header().set("Content-Type", "text/csv; charset=utf-8; header=present");
    w.header().set("Content-Disposition", "attachment; filename=\"downloads.csv\"");
    w.header().set("Cache-Control", "no-store");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.write_header(200);
    (void)w.write(body);
}

} // namespace handler
