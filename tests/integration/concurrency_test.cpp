// Several podcasters uploading at the same moment while players poll their
// feeds: every episode lands whole under its own name, in its own podcast's
// feed. The ThreadSanitizer build runs this against a server built with it.
#include "../samples/media_samples.hpp"
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace itest {
namespace {

// Runs several podcasters in parallel, each with its own browser and account, while another thread
// keeps fetching their feeds. Titles, slugs and audio are computed from the podcaster and episode
// numbers, so the test can work out afterwards what each feed should hold without sharing data
// between threads. Uploads are waited for first, then the polling thread is stopped and joined,
// and then the feeds are parsed and each enclosure is downloaded and compared.
constexpr int kPodcasters = 3;
// The episode number becomes the last digit of the publishing minute, 09:30 to 09:32 here, so this
// can go up to 10.
constexpr int kEpisodesEach = 3;

std::string slugOf(int podcaster) {
    return "show-" + std::to_string(podcaster);
}

// Small episodes stay in memory while parsed, large ones are spooled.
std::string audioOf(int podcaster, int episode) {
    const std::size_t size = episode % 2 == 0 ? 200'000 : 1'500'000;
    // The second argument differs for each file: podcaster 0 starts at 1, podcaster 2 at 201.
    // Mixed-up uploads therefore show as different bytes. The final comparison calls this again
    // and needs the same bytes for the same numbers.
    return samples::Mp3Over(RandomBytes(size,
                                        (static_cast<std::uint64_t>(podcaster) * 100) +
                                            static_cast<std::uint64_t>(episode) + 1));
}

// The title is pasted between single quotes in an XPath expression later, so it must not contain
// one.
std::string titleOf(int podcaster, int episode) {
    return "Episode " + std::to_string(episode) + " of " + slugOf(podcaster);
}

// Signs up, names the podcast and uploads its episodes; the failures it met.
std::vector<std::string> publish(const EchomillServer& server, int podcaster) {
    std::vector<std::string> failures;
    Browser browser(server);
    if (!browser.sign_up(slugOf(podcaster) + "@example.com", "correct horse")) {
        // Without an account the later requests have no session, so this ends here; a failed
        // settings or episode request is noted and the rest still run.
        return {"sign-up failed"};
    }
    Multipart settings;
    settings.field("podcast_title", slugOf(podcaster)).field("podcast_slug", slugOf(podcaster));
    if (browser.post_multipart("/settings", settings).status != 303) {
        failures.emplace_back("settings not saved");
    }
    for (int episode = 0; episode < kEpisodesEach; ++episode) {
        Multipart form;
        // Every upload uses the same file name, so the server has to tell them apart by itself.
        form.field("title", titleOf(podcaster, episode))
            .field("description", "")
            .file("audio_file", "take.mp3", audioOf(podcaster, episode), "audio/mpeg")
            .file("image_file", "", "", "image/png")
            .field("published_at", "2026-07-08T09:3" + std::to_string(episode));
        const Response response = browser.post_multipart("/episodes/new", form);
        if (response.status != 303) {
            failures.push_back(titleOf(podcaster, episode) + ": " +
                               std::to_string(response.status));
        }
    }
    return failures;
}

TEST(Concurrency, ConcurrentUploadsAllLandWholeInTheirOwnFeeds) {
    EchomillServer server;
    std::atomic<bool> uploading{true};
    std::atomic<int> bad_feeds{0};
    std::thread player([&] {
        while (uploading.load()) {
            for (int podcaster = 0; podcaster < kPodcasters; ++podcaster) {
                // Uses the server directly with no cookies, as a podcast player would.
                const Response feed = server.get("/rss/" + slugOf(podcaster));
                // Before its settings are saved a podcast has no feed yet.
                if (feed.status != 200 && feed.status != 404) {
                    ++bad_feeds;
                }
            }
        }
    });
    std::vector<std::future<std::vector<std::string>>> podcasters;
    for (int podcaster = 0; podcaster < kPodcasters; ++podcaster) {
        // The async policy gives each podcaster a thread at once; the default could defer the work
        // until get() and run them one by one. std::cref is needed because std::async copies its
        // arguments.
        podcasters.push_back(std::async(std::launch::async, publish, std::cref(server), podcaster));
    }
    for (auto& failures : podcasters) {
        // get() blocks until that podcaster is done, so after this loop no upload is running.
        EXPECT_EQ(failures.get(), std::vector<std::string>{});
    }
    uploading = false;
    // Joined before the first ASSERT, which returns from the test on failure: destroying a
    // joinable thread would end the process.
    player.join();
    EXPECT_EQ(bad_feeds.load(), 0);

    std::set<std::string> urls;
    for (int podcaster = 0; podcaster < kPodcasters; ++podcaster) {
        const Response response = server.get("/rss/" + slugOf(podcaster));
        ASSERT_EQ(response.status, 200) << response;
        const auto feed = ParseFeed(response.body);
        // The exact count also catches an episode that landed in another podcast's feed.
        ASSERT_EQ(feed->count("/rss/channel/item"), kEpisodesEach);
        for (int episode = 0; episode < kEpisodesEach; ++episode) {
            const std::string item =
                "/rss/channel/item[title='" + titleOf(podcaster, episode) + "']";
            const std::string url = feed->text(item + "/enclosure/@url");
            ASSERT_FALSE(url.empty()) << titleOf(podcaster, episode);
            urls.insert(url);
            // The enclosure URL is absolute; the part from "/uploads/" on is requested from the
            // test server.
            const std::string path = url.substr(url.find("/uploads/"));
            EXPECT_EQ(server.get(path).body, audioOf(podcaster, episode)) << path;
        }
    }
    // A set drops duplicates, so nine entries for three times three episodes means that no two
    // share a URL.
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(kPodcasters * kEpisodesEach));
}

} // namespace
} // namespace itest
