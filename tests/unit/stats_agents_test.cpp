// What the built-in User-Agent table makes of the clients that fetch podcasts.
#include "handler/stats/agents.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using handler::stats::AgentClassifier;
using handler::stats::AgentKind;

// The table is parsed on the first call and the one classifier is shared after that. EXPECT_TRUE
// is used because the ASSERT_ macros need a function returning void, and this lambda returns the
// classifier.
const AgentClassifier& builtIn() {
    static const AgentClassifier classifier = [] {
        auto parsed = AgentClassifier::BuiltIn();
        EXPECT_TRUE(parsed) << parsed.error();
        return std::move(*parsed);
    }();
    return classifier;
}

TEST(Agents, NamesWellKnownClients) {
    struct Check {
        const char* agent;
        AgentKind kind;
        const char* name;
    };

    // Several of these strings match more than one client, which is what makes them useful. The
    // Edge row also contains "Chrome/120" and "Safari/537.36", and the Chrome row also ends in
    // "Safari/537.36", so a table that tried Safari first would name both of them wrongly. Moving
    // a browser line in the built-in table can therefore break rows here. The last three rows
    // cover input no client pattern describes: an empty agent, one of blanks, and an unknown name.
    const Check checks[] = {
        {"AppleCoreMedia/1.0.0.20E252 (iPhone; U; CPU OS 16_4_1 like Mac OS X; en_us)",
         AgentKind::kApp,
         "Apple Podcasts"},
        {"Podcasts/1650.20 CFNetwork/1404.0.5 Darwin/22.3.0", AgentKind::kApp, "Apple Podcasts"},
        {"Spotify/8.8.12 Android/33 (SM-G991B)", AgentKind::kApp, "Spotify"},
        {"Overcast/3.0 (+http://overcast.fm/; iOS podcast app)", AgentKind::kApp, "Overcast"},
        {"PocketCasts/1.0 (Pocket Casts Feed Parser; +http://pocketcasts.com/)",
         AgentKind::kApp,
         "Pocket Casts"},
        {"AntennaPod/3.2.0", AgentKind::kApp, "AntennaPod"},
        {"PodcastAddict/v5 (+https://podcastaddict.com/; Android podcast app)",
         AgentKind::kApp,
         "Podcast Addict"},
        {"gPodder/3.11.1 (+https://gpodder.github.io/) Linux", AgentKind::kApp, "gPodder"},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36",
         AgentKind::kBrowser,
         "Chrome"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
         AgentKind::kBrowser,
         "Microsoft Edge"},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
         AgentKind::kBrowser,
         "Firefox"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like "
         "Gecko) Version/17.1 Safari/605.1.15",
         AgentKind::kBrowser,
         "Safari"},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
         AgentKind::kBot,
         "Search engine crawlers"},
        {"curl/7.88.1", AgentKind::kBot, "Command-line tools"},
        {"Wget/1.21.3", AgentKind::kBot, "Command-line tools"},
        {"python-requests/2.31.0", AgentKind::kBot, "HTTP libraries"},
        {"Go-http-client/1.1", AgentKind::kBot, "HTTP libraries"},
        {"okhttp/4.12.0", AgentKind::kBot, "HTTP libraries"},
        // A headless browser is a robot whatever else its User-Agent claims.
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "HeadlessChrome/120.0.0.0 Safari/537.36",
         AgentKind::kBot,
         "Generic bots"},
        {"", AgentKind::kBot, "No User-Agent"},
        {"   ", AgentKind::kBot, "No User-Agent"},
        {"SomethingNobodyHasHeardOf/0.1", AgentKind::kOther, "Other"},
    };
    for (const Check& check : checks) {
        const auto found = builtIn().Classify(check.agent);
        // EXPECT rather than ASSERT lets the loop go on, so one run shows each row that fails. The
        // agent is printed because the failing line number is the same for all rows.
        EXPECT_EQ(found.kind, check.kind) << check.agent;
        EXPECT_EQ(found.name, check.name) << check.agent;
    }
}

TEST(Agents, BotRulesWinWhereverTheyStand) {
    // "Crawly/1.0" matches all three lines. The bot line stands second, after an app line that
    // would win by order alone, so the result shows that kind comes before position. Its pattern
    // needs (?i) because the agent has a capital C.
    auto classifier = AgentClassifier::Parse("app\tCrawly App\tCrawly\n"
                                             "bot\tCrawlers\t(?i)crawl\n"
                                             "app\tLater App\tCrawly\n");
    ASSERT_TRUE(classifier) << classifier.error();
    EXPECT_EQ(classifier->Classify("Crawly/1.0").name, "Crawlers");
    EXPECT_EQ(classifier->Classify("Crawly/1.0").kind, AgentKind::kBot);
}

TEST(Agents, FirstMatchingLineWinsWithinAKind) {
    // A comment and a blank line must be skipped, and the last line ends in CRLF. If the carriage
    // return stayed in the pattern, it would look for "Chrome/" followed by that character and
    // "Chrome/1" would not match.
    auto classifier = AgentClassifier::Parse("# comment\n\n"
                                             "browser\tEdge\tEdg/\n"
                                             "browser\tChrome\tChrome/\r\n");
    ASSERT_TRUE(classifier) << classifier.error();
    // Both patterns match here, and "Chrome/" even comes first in the agent. The line order in the
    // table decides, not the position in the text.
    EXPECT_EQ(classifier->Classify("Chrome/1 Edg/1").name, "Edge");
    EXPECT_EQ(classifier->Classify("Chrome/1").name, "Chrome");
}

TEST(Agents, ABrokenTableNamesTheLine) {
    struct Check {
        const char* table;
        const char* message;
    };

    const Check checks[] = {
        {"app\tName\n", "line 1: expected kind, name and pattern"},
        {"# ok\nrobot\tName\tx\n", "line 2: unknown kind \"robot\""},
        {"app\t\tx\n", "line 1: empty name"},
        {"app\tName\t(unclosed\n", "line 1: "},
    };
    for (const Check& check : checks) {
        auto classifier = AgentClassifier::Parse(check.table);
        ASSERT_FALSE(classifier) << check.table;
        // A search for the expected text, not equality, so a message may say more than the row
        // lists.
        EXPECT_NE(classifier.error().find(check.message), std::string::npos) << classifier.error();
    }
}

} // namespace
