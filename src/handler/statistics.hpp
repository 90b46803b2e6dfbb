// The statistics page and the export for sponsors: each signed-in podcaster
// sees the download counts of their own episodes and podcast.
#pragma once

#include "handler/render.hpp"
#include "handler/stats/service.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <vector>

namespace handler {

// One page of the show's episodes with their counts, and the whole show's
// figures, which every page shows alike.
struct StatsView {
    std::string PodcastTitle;
    std::vector<store::Episode> Episodes;            // the page's, newest first
    std::vector<store::Store::EpisodeSums> Sums;     // of the page's episodes
    std::vector<store::EpisodeDayCount> RecentDays;  // theirs, the last 30 days
    std::vector<store::Store::ShowDay> ShowDays;     // the show's, the last 90 days
    std::vector<store::PodcastDayCount> PodcastDays; // likewise
    std::vector<store::AppTotal> Apps;
    Paging Page;
    std::int64_t Today = 0; // the UTC day number the page is drawn for
};

// Page data of "stats.html":
//   "PodcastTitle"  text
//   "Episodes"      the page's list of maps: "Title", "FirstDay", "FirstWeek",
//                   "FirstMonth", "AllTime" (decimal numbers), "Sparkline" (SVG markup)
//   "HasEpisodes"   true when the show has any episode
//   "EpisodeCount"  decimal number of the show's episodes
//   "PastTheEnd", "PageLinks"   as on the dashboard (render.hpp)
//   "Chart"         the 90-day SVG chart; "Days" its text equivalent, a list
//                   of maps with "Date", "Downloads", "Listeners"
//   "Downloads90", "BotHits90", "Early"   decimal numbers, each with the
//                   noun its count takes: "Downloads90Noun" ("download" or
//                   "downloads"), "BotHits90Noun", "EarlyNoun"
//   "Apps"          list of maps with "Name", "Downloads"; "HasApps"
[[nodiscard]] PageData StatsPageData(const StatsView& view);

// The export: "date,episode_id,episode_title,downloads", then a line per
// episode and UTC day with at least one download, as CSV.
[[nodiscard]] std::string DownloadsCSV(const std::vector<store::DownloadLine>& lines);

class StatsHandler {
public:
    // `stats` may be null (counting off): the pages show what is stored.
    StatsHandler(store::Store& store, const Templates& templates, stats::DownloadStats* stats)
        : store_(store)
        , templates_(templates)
        , stats_(stats) {}

    void ServeStats(http::ResponseWriter& w, http::Request& r);
    void ServeCSV(http::ResponseWriter& w, http::Request& r);

private:
    // Only reads are answered, with the counts brought up to date first.
    [[nodiscard]] bool readyToRead(http::ResponseWriter& w, const http::Request& r);

    store::Store& store_;
    const Templates& templates_;
    stats::DownloadStats* stats_;
};

} // namespace handler
