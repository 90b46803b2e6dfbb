// What many threads at once see of the shared state of one process: the feed
// cache while a podcaster publishes, and sessions while people sign in and
// out. These are the tests the ThreadSanitizer build runs.
#include "handler/rss.hpp"
#include "handler/session.hpp"
#include "http/recorder.hpp"
#include "http/request.hpp"
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kSlug = "night-shift";

// Counts opening tags. Each search starts one past the last hit, so a hit is not found twice, and
// a feed without items gives 0.
std::size_t countItems(std::string_view feed) {
    std::size_t count = 0;
    for (std::size_t at = feed.find("<item>"); at != std::string_view::npos;
         at = feed.find("<item>", at + 1)) {
        ++count;
    }
    return count;
}

// Gives each test a fresh database with one user and one show, and a handler built on that store.
// The tests share the store and the handler between threads, while requests and recorders stay
// local to a call.
class FeedCache : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = support::freshTestDir("concurrency_test_");
        auto opened = store::Store::New((dir_ / "echomill.db").string());
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        store_ = std::move(*opened);
        auto id = store_->CreateUser("ada@example.com", "hash");
        ASSERT_TRUE(id.has_value());
        user_ = *id;
        ASSERT_TRUE(store_->UpdateUserPodcast(user_, "Night Shift", kSlug, "", "Ada").has_value());
        // The handler is given the store by dereferencing the pointer, so the store has to be
        // opened first.
        rss_ = std::make_unique<handler::RSSHandler>(*store_, "https://pods.example");
    }

    // Taken down in the reverse order of SetUp: the handler before the store it was built on, and
    // the directory last, once the store that has its database there is gone.
    void TearDown() override {
        rss_.reset();
        store_.reset();
        std::filesystem::remove_all(dir_);
    }

    // Safe to call from many threads at once as far as its own data goes: the request and the
    // recorder are locals, and only the handler is shared.
    http::ResponseRecorder getFeed() {
        http::Request r;
        r.method = "GET";
        r.path = "/rss/" + std::string(kSlug);
        r.target = r.path;
        // No router runs here, so the slug it would take from the path is set by hand.
        r.set_path_value("slug", std::string(kSlug));
        http::ResponseRecorder w;
        rss_->ServeRSS(w, r);
        return w;
    }

    std::filesystem::path dir_;
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<handler::RSSHandler> rss_;
    std::int64_t user_ = 0;
};

// A player polling while episodes are published never gets a feed older than
// one it already had, and once publishing stops every player gets the last.
TEST_F(FeedCache, ConcurrentReadersNeverSeeAnOlderFeed) {
    constexpr int kReaders = 6;
    constexpr int kEpisodes = 40;
    std::atomic<bool> publishing{true};
    // Each reader writes only its own element and the main thread reads them after the joins, so
    // the counters need no lock.
    std::vector<int> failures(kReaders, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            std::size_t seen = 0;
            // The condition is tested after the request, so a reader that starts late still
            // fetches one feed.
            do {
                const http::ResponseRecorder w = getFeed();
                const std::size_t items = countItems(w.body);
                // Episodes are only added while this runs, so fewer items than this reader saw
                // last time means an older feed.
                if (w.code() != 200 || items < seen) {
                    ++failures[t];
                }
                seen = items;
            } while (publishing.load());
        });
    }
    for (int i = 0; i < kEpisodes; ++i) {
        auto id = store_->CreateEpisode(
            user_, "Episode " + std::to_string(i), "", "", "", store::Utc(1783503000 + i));
        // EXPECT and not ASSERT: returning from here would destroy threads that are still
        // joinable, which ends the process.
        EXPECT_TRUE(id.has_value());
    }
    // Must come before the joins, or the readers would loop forever.
    publishing = false;
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int t = 0; t < kReaders; ++t) {
        EXPECT_EQ(failures[t], 0) << "reader " << t;
    }
    // A reader's last request may have begun before the last episode was stored, so the complete
    // feed of 40 items is checked here, after all of them have stopped.
    EXPECT_EQ(countItems(getFeed().body), static_cast<std::size_t>(kEpisodes));
}

// Players asking for one feed at one moment wait for one build of it, once
// per change, and each gets the whole document.
TEST_F(FeedCache, ConcurrentRequestsOfOneFeedShareOneBuild) {
    constexpr int kPlayers = 8;
    for (int change = 0; change < 3; ++change) {
        // No thread of this round runs yet, so an ASSERT may return from here.
        ASSERT_TRUE(store_->CreateEpisode(user_,
                                          "Episode " + std::to_string(change),
                                          "",
                                          "",
                                          "",
                                          store::Utc(1783503000 + change)));
        // Made anew for each change, because the countdown below ends at 0 and works only once.
        std::atomic<int> waiting{kPlayers};
        std::vector<std::string> bodies(kPlayers);
        std::vector<std::thread> players;
        for (int t = 0; t < kPlayers; ++t) {
            players.emplace_back([&, t] {
                waiting.fetch_sub(1);
                // A start line: each player counts itself down, then spins until the last one has
                // arrived, so that the eight requests overlap as far as possible.
                while (waiting.load() > 0) {
                }
                bodies[t] = getFeed().body;
            });
        }
        for (std::thread& player : players) {
            player.join();
        }
        // The count runs on over the rounds: 1, 2, then 3 builds, though 24 requests have been
        // made by the end.
        EXPECT_EQ(rss_->FeedBuilds(), static_cast<std::uint64_t>(change + 1));
        for (const std::string& body : bodies) {
            EXPECT_EQ(countItems(body), static_cast<std::size_t>(change + 1));
            EXPECT_EQ(body, bodies.front());
        }
    }
}

// Many shows polled at once through a budget that holds a few of them: each
// answer is its own show's feed while the others come and go.
TEST_F(FeedCache, ConcurrentPollsOfManyShowsThroughATinyBudget) {
    constexpr int kShows = 12;
    std::vector<std::string> slugs;
    for (int s = 0; s < kShows; ++s) {
        auto id = store_->CreateUser("host" + std::to_string(s) + "@example.com", "hash");
        ASSERT_TRUE(id.has_value());
        slugs.push_back("show-" + std::to_string(s));
        ASSERT_TRUE(store_->UpdateUserPodcast(*id, "Title " + slugs.back(), slugs.back(), "", ""));
    }
    // Replaces the fixture's handler with one whose cache budget is 4096 bytes, the bound checked
    // at the end.
    rss_ = std::make_unique<handler::RSSHandler>(*store_, "https://pods.example", "", 4096);
    std::vector<int> failures(6, 0);
    std::vector<std::thread> pollers;
    for (int t = 0; t < 6; ++t) {
        pollers.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                // The pollers start at shows 0, 7, 2, 9, 4 and 11 and step by one, so at any step
                // of i they ask for different shows. Sixty steps take each of them through all 12
                // shows five times.
                const std::string& slug = slugs[static_cast<std::size_t>((t * 7 + i) % kShows)];
                http::Request r;
                r.method = "GET";
                r.path = "/rss/" + slug;
                r.target = r.path;
                r.set_path_value("slug", slug);
                // With an even number of shows, one poller asks for a given show in the same
                // encoding each time. Even and odd pollers differ in this, so both forms of each
                // show are still asked for.
                r.headers.set("Accept-Encoding", i % 2 == 0 ? "gzip" : "identity");
                http::ResponseRecorder w;
                rss_->ServeRSS(w, r);
                const bool zipped = w.sent_header().get("Content-Encoding") == "gzip";
                // A zipped body is judged by its status alone, as the title can't be searched for
                // in it. The closing tag is part of the search because "show-1" also begins
                // "show-10" and "show-11".
                if (w.code() != 200 || (!zipped && w.body.find("<title>Title " + slug +
                                                               "</title>") == std::string::npos)) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    for (std::thread& poller : pollers) {
        poller.join();
    }
    for (int count : failures) {
        EXPECT_EQ(count, 0);
    }
    EXPECT_LE(rss_->CachedBytes(), 4096u);
}

// People signing in and out at once never end or borrow each other's sessions.
TEST(SessionStore, ConcurrentSignInsAndOutsKeepEveryOtherSession) {
    handler::SessionStore sessions;
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    // User 1000 lies outside the threads' user ids 0 to 7, so a mixed-up session would show as a
    // wrong number.
    auto kept = sessions.Create(1000);
    ASSERT_TRUE(kept.has_value());
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto token = sessions.Create(t);
                // The token is tested first, so it is not dereferenced when Create failed. The
                // last test looks up the shared session while other threads add and remove theirs.
                if (!token || sessions.Get(*token) != t || sessions.Get(*kept) != 1000) {
                    ++failures[t];
                    continue;
                }
                (void)sessions.Delete(*token);
                // A deleted token must be dead at once for the thread that deleted it, whatever
                // the others are doing.
                if (sessions.Get(*token).has_value()) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
    }
    EXPECT_EQ(sessions.Get(*kept), 1000);
}

} // namespace
