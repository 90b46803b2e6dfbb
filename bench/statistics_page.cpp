// The cost of the statistics page of a big show, and of its whole-show days.
// Writes a show of EPISODES episodes with DAYS_EACH counted days each, spread
// over the last 90 UTC days (EPISODES x DAYS_EACH episode-day rows), then
// times over ROUNDS requests each:
//   - the whole first page through the statistics handler;
//   - the whole-show daily totals alone (Store::ShowDays);
//   - adding a batch of 1,000 episode-days' counts (what counting writes).
// Usage: bench_statistics_page [EPISODES=5000] [DAYS_EACH=30] [ROUNDS=200]
#include "handler/render.hpp"
#include "handler/statistics.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The fill wraps its day offsets at this number and main starts its query this many days back,
// counting today, so both cover offsets 0 to 89.
constexpr int kWindowDays = 90;

// Rows a statement returns are dropped, as no callback is given. SQLite allocates the message and
// may leave it null, hence the "?".
void execOrDie(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "sql failed: %s\n", message != nullptr ? message : "?");
        std::exit(1);
    }
}

// The caller owns the statement and must finalize it before closing the connection.
sqlite3_stmt* prepareOrDie(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    return statement;
}

// Only for statements that return no rows: SQLITE_ROW would count as a failure too.
void stepOrDie(sqlite3* db, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE) {
        std::fprintf(stderr, "step failed: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
    // A statement that has been stepped takes no new bindings until it is reset.
    sqlite3_reset(statement);
}

// The show, its episodes and their counts written straight into the files
// the store made, in one transaction, as a restore would.
void fillShow(const std::string& path, int episodes, int days_each) {
    // A second connection, beside the store's own. The tables must exist already, since nothing
    // here creates them.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    execOrDie(db, "ATTACH '" + store::StatisticsPath(path) + "' AS stats");
    // Without this each INSERT would commit on its own, about 150,000 times with the default
    // arguments.
    execOrDie(db, "BEGIN");
    // Must be the first user: the inserts below and the requests in main name it by the literal id
    // 1.
    execOrDie(db,
              "INSERT INTO users (email, password_hash, podcast_title, podcast_slug) "
              "VALUES ('host@example.org', 'x', 'The big show', 'big')");
    sqlite3_stmt* episode =
        prepareOrDie(db,
                     "INSERT INTO episodes (user_id, title, audio_path, published_at) "
                     "VALUES (1, ?, ?, datetime('now', '-' || ? || ' days'))");
    sqlite3_stmt* count = prepareOrDie(
        db,
        "INSERT INTO stats.episode_downloads (episode_id, day, user_id, downloads, "
        "early_downloads, bot_hits) VALUES (?, date('now', '-' || ? || ' days'), 1, ?, ?, ?)");
    // Each episode's days are spread evenly over the window, a different start for each.
    const int spacing = std::max(1, kWindowDays / std::max(1, days_each));
    // The counts below use e as the episode's id, so episodes are inserted in order from 1 into an
    // empty table.
    for (int e = 1; e <= episodes; ++e) {
        const std::string title = fmt::format("Episode {}", e);
        const std::string audio = fmt::format("audio/{}_e.mp3", e);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding doesn't depend on these
        // loop-local strings.
        sqlite3_bind_text(episode, 1, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(episode, 2, audio.c_str(), -1, SQLITE_TRANSIENT);
        // A higher e is published later, one day apart: of 5,000 episodes the first is 5,399 days
        // old and the last 400, so all were published before the counted window.
        sqlite3_bind_int(episode, 3, 400 + episodes - e);
        stepOrDie(db, episode);
        for (int k = 0; k < days_each; ++k) {
            sqlite3_bind_int(count, 1, e);
            // With 30 days each the spacing is 3, so episode 1 gets offsets 7, 10 and so on to 88,
            // then wraps to 1 and 4. Up to 90 days each, k * spacing stays below 90 and no episode
            // gets the same day twice.
            sqlite3_bind_int(count, 2, (e * 7 + k * spacing) % kWindowDays);
            // The counts follow from e and k alone, so equal arguments write equal counts: e = 1,
            // k = 2 gives 4 downloads, 0 early ones and 2 bot hits.
            sqlite3_bind_int(count, 3, 1 + (e + k) % 40);
            sqlite3_bind_int(count, 4, (e + k) % 3);
            sqlite3_bind_int(count, 5, (e * k) % 5);
            stepOrDie(db, count);
        }
    }
    sqlite3_stmt* listeners =
        prepareOrDie(db,
                     "INSERT INTO stats.podcast_listeners (user_id, day, listeners) "
                     "VALUES (1, date('now', '-' || ? || ' days'), ?)");
    // One row for each offset from 0 to 89, with 500 to 589 listeners.
    for (int d = 0; d < kWindowDays; ++d) {
        sqlite3_bind_int(listeners, 1, d);
        sqlite3_bind_int(listeners, 2, 500 + d);
        stepOrDie(db, listeners);
    }
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(episode);
    sqlite3_finalize(count);
    sqlite3_finalize(listeners);
    execOrDie(db, "COMMIT");
    sqlite3_close(db);
}

// Milliseconds of `work`, once per round.
std::vector<double> timeRounds(int rounds, const std::function<void()>& work) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        // The clock is read before push_back runs, so storing the result is not part of the time.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

// Takes its own copy to sort. There must be at least one time, which main ensures by raising
// ROUNDS to 1. Of 200 times the median is entry 100 and the p90 entry 180; a single time serves as
// both.
void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-34s median %8.3f ms   p90 %8.3f ms\n",
                what,
                ms[ms.size() / 2],
                ms[ms.size() * 9 / 10]);
}

} // namespace

int main(int argc, char** argv) {
    const int episodes = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int days_each = argc > 2 ? std::atoi(argv[2]) : 30;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
    // The process id keeps runs at the same time in separate directories.
    const fs::path dir = fs::temp_directory_path() / fmt::format("statistics_page_{}", ::getpid());
    fs::create_directories(dir);
    const std::string path = (dir / "echomill.db").string();

    // Comes before fillShow, which inserts into the tables the store has made.
    auto opened = store::Store::New(path);
    auto templates = handler::Templates::Parse();
    if (!opened || !templates) {
        std::fprintf(stderr, "open failed\n");
        return 1;
    }
    const auto start = Clock::now();
    fillShow(path, episodes, days_each);
    std::printf("a show of %d episodes, %d episode-day rows in 90 days, written in %.1f s\n",
                episodes,
                episodes * days_each,
                std::chrono::duration<double>(Clock::now() - start).count());
    store::Store& store = **opened;
    handler::StatsHandler page(store, *templates, nullptr);

    std::size_t sent = 0;
    // The handler is called directly, so no network time is included, but building the request and
    // the recorder is. Any status but 200 ends the run, so the time of an error answer is never
    // reported as the page's.
    report("statistics page (first page)", timeRounds(rounds, [&] {
               http::Request r;
               r.method = "GET";
               r.path = "/stats";
               r.target = r.path;
               r.user_id = 1;
               http::ResponseRecorder w;
               page.ServeStats(w, r);
               if (w.status != 200) {
                   std::fprintf(stderr, "the page answered %d\n", w.status);
                   std::exit(1);
               }
               sent = w.body.size();
           }));
    // The page's first day: 89 days before today, UTC.
    const auto today_point =
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day now{today_point};
    // Today is itself one of the 90 days, hence the minus one: on 31 March of a common year the
    // first day is 1 January. This matches the largest offset fillShow writes, 89.
    const std::chrono::year_month_day first{today_point - std::chrono::days(kWindowDays - 1)};
    const std::string first_day = fmt::format("{:04}-{:02}-{:02}",
                                              static_cast<int>(first.year()),
                                              static_cast<unsigned>(first.month()),
                                              static_cast<unsigned>(first.day()));
    std::size_t days = 0;
    report("whole-show days (ShowDays)",
           timeRounds(rounds, [&] { days = store.ShowDays(1, first_day)->size(); }));
    // What the totals' triggers add to counting: a flush of a batch of
    // episode-days already counted, as the counter writes every few seconds.
    store::StatisticsBatch batch;
    // Zero-padded, the same form SQLite's date() gave the rows in fillShow, so both name a day by
    // the same text.
    const std::string today = fmt::format("{:04}-{:02}-{:02}",
                                          static_cast<int>(now.year()),
                                          static_cast<unsigned>(now.month()),
                                          static_cast<unsigned>(now.day()));
    // With fewer than 1,000 episodes the batch has just one row for each of them. All rows are for
    // today and add one download.
    for (int e = 1; e <= std::min(episodes, 1000); ++e) {
        batch.Episodes.push_back({e, 1, today, 1, 0, 0});
    }
    // Runs last because it changes the stored counts: the two read timings above see only what
    // fillShow wrote. Each round adds the same batch again, so from the second round on its rows
    // have been counted before.
    report("counting (a batch of 1,000 rows)", timeRounds(rounds, [&] {
               if (!store.AddStatistics(batch)) {
                   std::fprintf(stderr, "counting failed\n");
                   std::exit(1);
               }
           }));
    std::printf("  page of %zu bytes; %zu show days\n", sent, days);
    (void)store.Close();
    // Only after the store is closed, so its files are no longer in use when they are deleted.
    fs::remove_all(dir);
    return 0;
}
