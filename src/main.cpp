// Echomill's entry point: configuration from the environment, the shared
// objects, the route table, and serving until the process ends.
#include "assets/assets.hpp"
#include "handler/audio_facts.hpp"
#include "handler/auth.hpp"
#include "handler/episode.hpp"
#include "handler/health.hpp"
#include "handler/leftovers.hpp"
#include "handler/log.hpp"
#include "handler/media_probe.hpp"
#include "handler/media_store.hpp"
#include "handler/render.hpp"
#include "handler/routes.hpp"
#include "handler/rss.hpp"
#include "handler/session.hpp"
#include "handler/settings.hpp"
#include "handler/statistics.hpp"
#include "handler/stats/service.hpp"
#include "http/cross_site.hpp"
#include "http/file_server.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "store/store.hpp"

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

struct Config {
    std::string database;
    std::string upload_dir;
    std::string link;
    std::string port;
    std::string host; // empty: every interface
    std::string trusted_proxies;
    bool statistics = true;
    std::string feed_cache_mb;
};

// An unset variable and an empty one both take the default; values are used verbatim.
std::string envOr(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0') ? value : fallback;
}

// Ends at once: static destructors must not run under worker threads.
[[noreturn]] void fatal(const std::string& message) {
    handler::LogLine(message);
    std::_Exit(1);
}

// SIGTERM and SIGINT are taken by one thread that begins the graceful stop;
// every other thread, started later, inherits them blocked.
sigset_t blockStopSignals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

void stopOnSignal(http::Server& server, sigset_t stop_signals) {
    std::thread([&server, stop_signals] {
        int signal = 0;
        while (sigwait(&stop_signals, &signal) != 0) {
        }
        server.shutdown();
    }).detach();
}

http::Handler staticFiles() {
    std::vector<http::MemoryFile> files;
    for (const assets::Asset& asset : assets::All()) {
        if (asset.path.starts_with("static/")) {
            files.push_back({std::string(asset.path), asset.data});
        }
    }
    // The sheets keep their names from one release to the next.
    return [serve = http::MemoryFileServer(files)](http::ResponseWriter& w, http::Request& r) {
        w.header().set("Cache-Control", "public, max-age=300, must-revalidate");
        serve(w, r);
    };
}

// Where the multipart parser spools; the sweep looks there.
std::string spoolDir() {
    return envOr("TMPDIR", "/tmp");
}

template <class Object, class Method>
http::Handler bind(Object& object, Method method) {
    return [&object, method](http::ResponseWriter& w, http::Request& r) {
        (object.*method)(w, r);
    };
}

// ECHOMILL_FEED_CACHE_MB in bytes: a whole number of mebibytes (0 keeps no
// feed). Anything else is nullopt, so that a typo never runs the server with
// a budget nobody chose.
std::optional<std::size_t> feedCacheBytes(const std::string& text) {
    constexpr std::size_t kMebibyte = std::size_t{1} << 20;
    std::size_t mebibytes = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, mebibytes);
    if (ec != std::errc() || ptr != end || mebibytes > SIZE_MAX / kMebibyte) {
        return std::nullopt;
    }
    return mebibytes * kMebibyte;
}

void adoptAudioFactsBeside(store::Store& store, std::string upload_dir) {
    std::thread([&store, upload_dir = std::move(upload_dir)] {
        if (auto adopted = handler::AdoptAudioFacts(store, upload_dir); !adopted) {
            handler::LogLine("keeping audio file sizes failed, will retry at the next start: " +
                             adopted.error().message);
        }
    }).detach();
}

// "host:port" for the listener; an IPv6 literal needs its brackets there.
std::string listenAddress(const Config& config) {
    const bool bare_ipv6 =
        config.host.find(':') != std::string::npos && !config.host.starts_with('[');
    return (bare_ipv6 ? "[" + config.host + "]" : config.host) + ":" + config.port;
}

} // namespace

int main(int argc, char** argv) {
    // The media probe helper is this program too; it never reaches the server.
    handler::ServeProbeCommand(argc, argv);
    const sigset_t stop_signals = blockStopSignals();
    http::RaiseOpenFileLimit();
    Config config{
        .database = envOr("ECHOMILL_DB", "echomill.db"),
        .upload_dir = envOr("ECHOMILL_UPLOAD_DIR", "uploads"),
        .link = {},
        .port = envOr("PORT", "8080"),
        .host = envOr("ECHOMILL_HOST", ""),
        .trusted_proxies = envOr("ECHOMILL_TRUSTED_PROXIES", ""),
        .statistics = envOr("ECHOMILL_STATISTICS", "on") != std::string("off"),
        .feed_cache_mb = envOr("ECHOMILL_FEED_CACHE_MB", "256"),
    };
    // Links must reach this very server when no public address is configured.
    config.link = envOr("ECHOMILL_LINK", "http://localhost:" + config.port);

    const std::optional<std::size_t> feed_cache_bytes = feedCacheBytes(config.feed_cache_mb);
    if (!feed_cache_bytes) {
        fatal("ECHOMILL_FEED_CACHE_MB: not a whole number of mebibytes: " + config.feed_cache_mb);
    }
    // The download counts live beside it, in store::StatisticsPath(database).
    auto store = store::Store::New(config.database);
    if (!store) {
        fatal("failed to open database: " + store.error().message);
    }
    // Rows from before guids and feed identities were kept get the ones their
    // feeds have carried so far, under the address this process serves.
    if (auto adopted = (*store)->AdoptEpisodeGUIDs(config.link + "/uploads/"); !adopted) {
        fatal("failed to keep episode guids: " + adopted.error().message);
    }
    if (auto adopted = handler::AdoptPodcastGUIDs(**store, config.link); !adopted) {
        fatal("failed to keep podcast guids: " + adopted.error().message);
    }
    // Sizes and types of files stored before they were kept are read from
    // the files beside serving: on a host of a million such rows that takes
    // minutes once, and until a row has them its feed reads them from its file.
    adoptAudioFactsBeside(**store, config.upload_dir);
    auto templates = handler::Templates::Parse();
    if (!templates) {
        fatal("failed to parse templates: " + templates.error().message);
    }

    // Temporary files of runs that were killed mid-upload, on file systems
    // where they could not be made without a name; then, beside serving,
    // stored files whose row was never written or lost its claim, now and
    // every hour (on a host of a million rows the walk takes a while).
    const handler::MediaStore media(config.upload_dir);
    media.SweepTemporaries(spoolDir());
    handler::SweepLeftoversHourly(**store, media);

    auto trusted = handler::stats::TrustedProxies::Parse(config.trusted_proxies);
    if (!trusted) {
        fatal("ECHOMILL_TRUSTED_PROXIES: " + trusted.error());
    }
    std::unique_ptr<handler::stats::DownloadStats> stats;
    if (config.statistics) {
        handler::stats::StatsConfig stats_config;
        stats_config.trusted = *std::move(trusted);
        auto started = handler::stats::DownloadStats::Start(
            **store, config.upload_dir, std::move(stats_config));
        if (!started) {
            fatal(started.error());
        }
        stats = *std::move(started);
    }

    // Built once, alive until the process exits.
    handler::SessionStore sessions;
    handler::AuthMiddleware guard(**store, sessions);
    const bool https = config.link.starts_with("https://");
    // Typed text grows the database: it keeps the same room free as files do.
    const handler::DiskReserve data_reserve(config.database);
    handler::AuthHandler auth(**store, sessions, *templates, https, data_reserve);
    handler::EpisodeHandler episodes(
        **store, *templates, config.upload_dir, config.link, data_reserve);
    handler::SettingsHandler settings(**store, config.upload_dir, config.link, data_reserve);
    handler::RSSHandler rss(**store, config.link, config.upload_dir, *feed_cache_bytes);
    handler::StatsHandler statistics(**store, *templates, stats.get());
    handler::HealthHandler health(**store, config.upload_dir);

    using handler::AuthHandler;
    using handler::EpisodeHandler;
    http::Router router;
    auto routed = handler::RegisterRoutes(
        router,
        {
            .signup = bind(auth, &AuthHandler::ServeSignup),
            .signin = bind(auth, &AuthHandler::ServeSignin),
            .signout = bind(auth, &AuthHandler::ServeSignout),
            .dashboard = bind(episodes, &EpisodeHandler::ServeDashboard),
            .new_episode = bind(episodes, &EpisodeHandler::ServeNew),
            .edit_episode = bind(episodes, &EpisodeHandler::ServeEdit),
            .delete_episode = bind(episodes, &EpisodeHandler::ServeDelete),
            .settings = bind(settings, &handler::SettingsHandler::ServeSettings),
            .stats = bind(statistics, &handler::StatsHandler::ServeStats),
            .stats_csv = bind(statistics, &handler::StatsHandler::ServeCSV),
            .feed = bind(rss, &handler::RSSHandler::ServeRSS),
            .uploads = bind(episodes, &EpisodeHandler::ServeUpload),
            .chapters = bind(episodes, &EpisodeHandler::ServeChapters),
            .transcripts = bind(episodes, &EpisodeHandler::ServeTranscript),
            .episode_preview = bind(episodes, &EpisodeHandler::ServePreview),
            .static_files = staticFiles(),
            .health = bind(health, &handler::HealthHandler::ServeHealth),
        },
        {
            .require_auth =
                [&guard](http::Handler next) { return guard.RequireAuth(std::move(next)); },
            .redirect_if_authed =
                [&guard](http::Handler next) { return guard.RedirectIfAuthed(std::move(next)); },
        });
    if (!routed) {
        fatal("failed to register routes: " + routed.error().message);
    }

    const std::string address = listenAddress(config);
    http::ServerConfig server_config;
    // Only uploads stream to a worker, and only once their session is known;
    // the session map is in memory, so the loop may look in it.
    server_config.body_kind = [&router](const http::Request& r) {
        return handler::BodyKindOf(router, r);
    };
    server_config.stream_account = [&sessions](const http::Request& r) {
        std::optional<std::string> token = r.cookie(handler::kSessionCookie);
        return token ? sessions.Get(*token) : std::nullopt;
    };
    if (stats) {
        server_config.on_answer = [&stats](const http::CompletedAnswer& answer) {
            stats->Observe(answer);
        };
    }
    // Browsers name the scheme they reached the site by, which a front that
    // ends TLS does not pass on: the configured link tells it.
    http::Server server(
        http::RefuseCrossSiteWrites(
            [&router](http::ResponseWriter& w, http::Request& r) { router.serve(w, r); },
            https ? "https" : "http"),
        std::move(server_config));
    handler::LogLine("Echomill listening on http://" +
                     (config.host.empty() ? "0.0.0.0:" + config.port : address));
    if (auto listening = server.listen(address); !listening) {
        fatal(listening.error().message);
    }
    stopOnSignal(server, stop_signals);
    if (auto served = server.serve(); !served) {
        fatal(served.error().message);
    }
    // The answers served until now are counted and written before the end.
    if (stats) {
        stats->Stop();
    }
    // The process ends without running destructors, so the database is closed
    // here, where a failure can still be named; a request still unwinding
    // waits for the store's lock and then gets an error, never a freed handle.
    if (auto closed = (*store)->Close(); !closed) {
        handler::LogLine("closing the database failed: " + closed.error().message);
    }
    handler::LogLine("Echomill stopped");
    // Requests cut off at the end of the grace period may still be unwinding
    // on their threads; nothing may be destroyed under them.
    std::_Exit(0);
}
