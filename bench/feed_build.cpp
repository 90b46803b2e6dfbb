// The cost of a cold feed build on a host of many shows, and where it goes.
// Writes a database of SHOWS shows of EPISODES episodes each plus one show of
// BIG episodes (rows as uploads leave them: guid, size, duration and type
// kept), then times, over ROUNDS cold requests each:
//   - a whole cold request through the feed handler (gzip asked for), for a
//     show picked at random and for the big show;
//   - its parts: the two queries, the XML, the entity tag and the gzip copy.
// Usage: bench_feed_build [SHOWS=1000] [EPISODES=100] [BIG=5000] [ROUNDS=200]
#include "handler/rss.hpp"
#include "http/content_coding.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLink = "https://pods.example.org";

void execOrDie(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "sql failed: %s\n", message != nullptr ? message : "?");
        std::exit(1);
    }
}

// Show notes of a usual length: words drawn at random, so that they compress
// like prose rather than like one repeated sentence; some text to escape.
std::string notes(int n) {
    static constexpr std::array<std::string_view, 32> kWords = {
        "we",       "talk",    "about",   "tools",  "habits",  "and",     "the",    "guest",
        "explains", "why",     "small",   "steady", "changes", "add",     "up",     "over",
        "a",        "year",    "<b>",     "</b>",   "&",       "coffee",  "garden", "music",
        "city",     "morning", "letters", "maps",   "trains",  "kitchen", "radio",  "winter"};
    std::mt19937 random(static_cast<std::uint32_t>(n));
    std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
    std::string text = fmt::format("In episode {}:", n);
    while (text.size() < 600) {
        text.push_back(' ');
        text.append(kWords[pick(random)]);
    }
    return text;
}

// The rows written straight into the file, in one transaction, through the
// schema the store itself made.
void fillHost(const std::string& path, int shows, int episodes, int big) {
    {
        auto made = store::Store::New(path);
        if (!made) {
            std::fprintf(stderr, "open failed: %s\n", made.error().message.c_str());
            std::exit(1);
        }
    }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    execOrDie(db, "BEGIN");
    sqlite3_stmt* user = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO users (email, password_hash, podcast_title, podcast_slug, "
                       "podcast_image, podcast_author, podcast_guid, podcast_description) "
                       "VALUES (?, 'x', ?, ?, ?, 'Host', ?, 'A show about things.')",
                       -1,
                       &user,
                       nullptr);
    sqlite3_stmt* episode = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO episodes (user_id, title, description, audio_path, "
                       "published_at, guid, episode_number, audio_size, audio_duration, "
                       "audio_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'audio/mpeg')",
                       -1,
                       &episode,
                       nullptr);
    // Episodes of all shows interleave by time, as on a real host.
    const int total_shows = shows + 1;
    for (int s = 1; s <= total_shows; ++s) {
        const std::string email = fmt::format("host{}@example.org", s);
        const std::string title = fmt::format("Show number {}", s);
        const std::string slug = s == total_shows ? "big" : fmt::format("show-{}", s);
        const std::string image = fmt::format("images/{}_cover.jpg", s);
        const std::string guid = fmt::format("6f1c2a3e-0000-4000-8000-{:012}", s);
        sqlite3_bind_text(user, 1, email.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 3, slug.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 4, image.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(user, 5, guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(user);
        sqlite3_reset(user);
    }
    const int rounds = std::max(episodes, big);
    int serial = 0;
    for (int e = 0; e < rounds; ++e) {
        for (int s = 1; s <= total_shows; ++s) {
            if (e >= (s == total_shows ? big : episodes)) {
                continue;
            }
            ++serial;
            const std::string title = fmt::format("Episode {}: on making things", e + 1);
            const std::string text = notes(e + 1);
            const std::string audio = fmt::format("audio/{}_episode-{}.mp3", serial, e + 1);
            // A day apart, the newest in 2023: every episode public, none
            // scheduled, so each feed lists them all.
            const std::int64_t seconds =
                1'700'000'000 - static_cast<std::int64_t>(rounds - 1 - e) * 86'400;
            const std::string published = store::FormatTimeText(store::Utc(seconds));
            const std::string guid = std::string(kLink) + "/uploads/" + audio;
            sqlite3_bind_int64(episode, 1, s);
            sqlite3_bind_text(episode, 2, title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(episode, 3, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(episode, 4, audio.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(episode, 5, published.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(episode, 6, guid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(episode, 7, e + 1);
            sqlite3_bind_int64(episode, 8, 40'000'000 + e);
            sqlite3_bind_int64(episode, 9, 2400 + e);
            sqlite3_step(episode);
            sqlite3_reset(episode);
        }
    }
    sqlite3_finalize(user);
    sqlite3_finalize(episode);
    execOrDie(db, "COMMIT");
    sqlite3_close(db);
}

struct Summary {
    double median_ms;
    double p90_ms;
};

Summary summarise(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10]};
}

// Milliseconds of `work`, once per round.
std::vector<double> timeRounds(int rounds, const std::function<void(int)>& work) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

void report(const char* what, const std::vector<double>& ms) {
    const Summary s = summarise(ms);
    std::printf("  %-42s median %8.3f ms   p90 %8.3f ms\n", what, s.median_ms, s.p90_ms);
}

// One request with a handler that has never built the show's feed.
std::size_t coldRequest(store::Store& store, const std::string& slug) {
    handler::RSSHandler rss(store, std::string(kLink));
    http::Request r;
    r.method = "GET";
    r.path = "/rss/" + slug;
    r.target = r.path;
    r.set_path_value("slug", slug);
    r.headers.set("Accept-Encoding", "gzip");
    http::ResponseRecorder w;
    rss.ServeRSS(w, r);
    if (w.status != 200) {
        std::fprintf(stderr, "feed of %s answered %d\n", slug.c_str(), w.status);
        std::exit(1);
    }
    return w.body.size();
}

// Milliseconds since `start`.
double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `slug_of(i)` for i below `rounds` is asked for whole, for i from `rounds`
// on taken apart: the parts then read rows no earlier round brought into the
// store's page cache, as a cold request does.
void measureShow(store::Store& store,
                 const std::string& label,
                 int rounds,
                 const std::function<std::string(int)>& slug_of) {
    std::printf("%s\n", label.c_str());
    std::size_t sent = 0;
    report("cold request (gzip)",
           timeRounds(rounds, [&](int i) { sent = coldRequest(store, slug_of(i)); }));
    // The parts, each round on its own show's rows, nothing kept between rounds.
    std::vector<double> queries, xml, tag, fast, hard;
    std::size_t document = 0, zipped = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        auto show = store.FeedOf(slug_of(rounds + i), store::Now().seconds);
        queries.push_back(since(start));
        start = Clock::now();
        std::string body =
            handler::WriteFeed(handler::BuildFeed(show->Owner, std::move(show->Episodes), kLink));
        xml.push_back(since(start));
        document = body.size();
        start = Clock::now();
        const handler::FeedDocument feed(body);
        tag.push_back(since(start));
        start = Clock::now();
        zipped = http::GzipCompress(body, http::kGzipFastest)->size();
        fast.push_back(since(start));
        if (i < 10) {
            start = Clock::now();
            (void)http::GzipCompress(body, http::kGzipHard);
            hard.push_back(since(start));
        }
    }
    report("  queries (one read of show and episodes)", queries);
    report("  records and XML", xml);
    report("  document: its tag and gzip copy", tag);
    report("  gzip copy (fastest, as served)", fast);
    report("  gzip copy (hard, as before)", hard);
    std::printf("  document %zu bytes, gzip %zu bytes (sent %zu)\n", document, zipped, sent);
}

} // namespace

int main(int argc, char** argv) {
    const int shows = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int episodes = argc > 2 ? std::atoi(argv[2]) : 100;
    const int big = argc > 3 ? std::atoi(argv[3]) : 5000;
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 200;
    const fs::path dir = fs::temp_directory_path() / fmt::format("feed_build_{}", ::getpid());
    fs::create_directories(dir);
    const std::string path = (dir / "echomill.db").string();

    auto start = Clock::now();
    fillHost(path, shows, episodes, big);
    std::printf("host: %d shows x %d episodes + one of %d, written in %.1f s\n",
                shows,
                episodes,
                big,
                std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    auto opened = store::Store::New(path);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
        return 1;
    }
    std::printf("opened (with any upgrade) in %.2f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
    store::Store& store = **opened;

    std::mt19937 random(42);
    std::uniform_int_distribution<int> pick(1, shows);
    std::vector<std::string> slugs;
    for (int i = 0; i < 2 * rounds; ++i) {
        slugs.push_back(fmt::format("show-{}", pick(random)));
    }
    measureShow(store,
                fmt::format("a show of {} episodes, picked at random", episodes),
                rounds,
                [&](int i) { return slugs[static_cast<std::size_t>(i)]; });
    measureShow(store,
                fmt::format("the show of {} episodes", big),
                std::max(5, rounds / 10),
                [](int) { return std::string("big"); });
    (void)store.Close();
    fs::remove_all(dir);
    return 0;
}
