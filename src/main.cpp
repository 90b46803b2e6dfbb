// Echomill's entry point: configuration from the environment, the shared
// objects, the route table, and serving until the process ends.
#include "assets/assets.hpp"
#include "handler/account.hpp"
#include "handler/account_files.hpp"
#include "handler/admin.hpp"
#include "handler/audio_facts.hpp"
#include "handler/auth.hpp"
#include "handler/episode.hpp"
#include "handler/export.hpp"
#include "handler/health.hpp"
#include "handler/import/page.hpp"
#include "handler/import/runner.hpp"
#include "handler/leftovers.hpp"
#include "handler/log.hpp"
#include "handler/media_probe.hpp"
#include "handler/media_store.hpp"
#include "handler/public_pages.hpp"
#include "handler/render.hpp"
#include "handler/routes.hpp"
#include "handler/rss.hpp"
#include "handler/s3/client.hpp"
#include "handler/s3/delivery.hpp"
#include "handler/s3/migrate.hpp"
#include "handler/session.hpp"
#include "handler/settings.hpp"
#include "handler/signin_limiter.hpp"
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
#include <iostream>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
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
    std::string signup;
    std::string max_upload_mb; // empty: no limit
    std::string quota_mb;      // empty: no limit
    bool import_allow_private = false;
    // Test-only: a CA bundle trusted besides the system's, a shorter stall
    // time and a shorter wait before retries.
    std::string import_ca_file;
    std::string import_stall_seconds;
    std::string import_retry_ms;
    std::string import_test_public;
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

// ECHOMILL_MAX_UPLOAD_MB and ECHOMILL_QUOTA_MB in bytes: a whole number of
// megabytes (10^6 bytes, as the pages count sizes) from 1 up; empty is no
// limit. Anything else is nullopt, so a typo never runs without the limit
// that was meant.
std::optional<std::optional<std::uint64_t>> megabyteLimit(const std::string& text) {
    constexpr std::uint64_t kMegabyte = 1000 * 1000;
    if (text.empty()) {
        return std::optional<std::uint64_t>();
    }
    std::uint64_t megabytes = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, megabytes);
    if (ec != std::errc() || ptr != end || megabytes == 0 || megabytes > UINT64_MAX / kMegabyte) {
        return std::nullopt;
    }
    return std::optional<std::uint64_t>(megabytes * kMegabyte);
}

// Where episode media are kept and how listeners reach them there.
struct MediaConfig {
    std::shared_ptr<const handler::s3::Client> bucket; // null: on the disk
    handler::s3::DeliveryConfig delivery;
};

std::string requiredEnv(const char* name) {
    std::string value = envOr(name, "");
    if (value.empty()) {
        fatal(std::string(name) + " must be set when ECHOMILL_MEDIA_STORE=s3");
    }
    return value;
}

// The bucket ECHOMILL_S3_* and the AWS_* keys name; one that can't be
// reached or written stops the process with the reason.
std::shared_ptr<const handler::s3::Client> bucketFromEnvironment() {
    handler::s3::Settings settings{
        .endpoint = requiredEnv("ECHOMILL_S3_ENDPOINT"),
        .bucket = requiredEnv("ECHOMILL_S3_BUCKET"),
        .region = envOr("ECHOMILL_S3_REGION", "us-east-1"),
        .prefix = envOr("ECHOMILL_S3_PREFIX", ""),
        .access_key = requiredEnv("AWS_ACCESS_KEY_ID"),
        .secret_key = requiredEnv("AWS_SECRET_ACCESS_KEY"),
    };
    if (!handler::s3::ValidPrefix(settings.prefix)) {
        fatal("ECHOMILL_S3_PREFIX: must be a relative path of letters, digits and -._~, not " +
              settings.prefix);
    }
    auto bucket = std::make_shared<const handler::s3::Client>(std::move(settings));
    if (auto writable = bucket->CheckWritable(); !writable) {
        fatal("media bucket: " + writable.error().message);
    }
    return bucket;
}

// ECHOMILL_MEDIA_STORE and, for "s3", the bucket and how media reach
// listeners from it.
MediaConfig mediaConfig() {
    const std::string kind = envOr("ECHOMILL_MEDIA_STORE", "disk");
    if (kind == "disk") {
        return {};
    }
    if (kind != "s3") {
        fatal("ECHOMILL_MEDIA_STORE: must be disk or s3, not " + kind);
    }
    MediaConfig config;
    const std::string delivery = envOr("ECHOMILL_MEDIA_DELIVERY", "proxy");
    const std::optional<handler::s3::Delivery> mode = handler::s3::ParseDelivery(delivery);
    if (!mode) {
        fatal("ECHOMILL_MEDIA_DELIVERY: must be proxy or redirect, not " + delivery);
    }
    config.delivery.mode = *mode;
    config.delivery.media_link = envOr("ECHOMILL_MEDIA_LINK", "");
    while (config.delivery.media_link.ends_with('/')) {
        config.delivery.media_link.pop_back();
    }
    config.bucket = bucketFromEnvironment();
    return config;
}

// "echomill media migrate [--back]": the disk store's files into the
// bucket (or back onto the disk), then the process ends; anything else on
// the command line is left to the server.
void serveMediaCommand(int argc, char** argv) {
    if (argc < 2 || std::string_view(argv[1]) != "media") {
        return;
    }
    const bool back = argc == 4 && std::string_view(argv[3]) == "--back";
    if (argc < 3 || std::string_view(argv[2]) != "migrate" || (argc == 4 && !back) || argc > 4) {
        fatal("usage: echomill media migrate [--back]");
    }
    const std::string database = envOr("ECHOMILL_DB", "echomill.db");
    const std::string upload_dir = envOr("ECHOMILL_UPLOAD_DIR", "uploads");
    auto store = store::Store::New(database);
    if (!store) {
        fatal("failed to open database: " + store.error().message);
    }
    // Rows keep their files' sizes and types before the files leave the disk,
    // where the feed would otherwise read them.
    if (!back) {
        if (auto adopted = handler::AdoptAudioFacts(**store, upload_dir); !adopted) {
            fatal("keeping audio file sizes failed: " + adopted.error().message);
        }
    }
    const auto bucket = bucketFromEnvironment();
    auto report = handler::s3::Migrate(
        **store,
        upload_dir,
        *bucket,
        back ? handler::s3::Direction::kToDisk : handler::s3::Direction::kToBucket,
        [](std::string_view line) { handler::LogLine(std::string(line)); });
    if (!report) {
        fatal("migrating media failed: " + report.error().message);
    }
    handler::LogLine(std::to_string(report->copied) + " copied, " +
                     std::to_string(report->already_there) + " already there, " +
                     std::to_string(report->missing) + " missing, " +
                     std::to_string(report->failed) + " failed");
    (void)(*store)->Close();
    std::_Exit(report->failed == 0 ? 0 : 1);
}

// A whole number for a setting, or nothing when the text is none.
std::optional<std::int64_t> wholeSetting(const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < 0) {
        return std::nullopt;
    }
    return value;
}

handler::import::ImportSettings importSettings(const Config& config) {
    handler::import::ImportSettings settings;
    settings.fetch.user_agent =
        std::string("Echomill/") + ECHOMILL_VERSION + " (+" + config.link + ")";
    settings.fetch.allow_private = config.import_allow_private;
    settings.fetch.extra_ca_file = config.import_ca_file;
    for (const auto part : std::views::split(config.import_test_public, ',')) {
        if (!part.empty()) {
            settings.fetch.test_public_addresses.emplace_back(part.begin(), part.end());
        }
    }
    if (!config.import_stall_seconds.empty()) {
        auto seconds = wholeSetting(config.import_stall_seconds);
        if (!seconds || *seconds == 0) {
            fatal("ECHOMILL_IMPORT_STALL_SECONDS: not a whole number of seconds: " +
                  config.import_stall_seconds);
        }
        settings.fetch.stall_timeout = std::chrono::seconds(*seconds);
    }
    if (!config.import_retry_ms.empty()) {
        auto ms = wholeSetting(config.import_retry_ms);
        if (!ms) {
            fatal("ECHOMILL_IMPORT_RETRY_MS: not a whole number of milliseconds: " +
                  config.import_retry_ms);
        }
        settings.backoff = std::chrono::milliseconds(*ms);
    }
    return settings;
}

// "host:port" for the listener; an IPv6 literal needs its brackets there.
std::string listenAddress(const Config& config) {
    const bool bare_ipv6 =
        config.host.find(':') != std::string::npos && !config.host.starts_with('[');
    return (bare_ipv6 ? "[" + config.host + "]" : config.host) + ":" + config.port;
}

Config readConfig() {
    Config config{
        .database = envOr("ECHOMILL_DB", "echomill.db"),
        .upload_dir = envOr("ECHOMILL_UPLOAD_DIR", "uploads"),
        .link = {},
        .port = envOr("PORT", "8080"),
        .host = envOr("ECHOMILL_HOST", ""),
        .trusted_proxies = envOr("ECHOMILL_TRUSTED_PROXIES", ""),
        .statistics = envOr("ECHOMILL_STATISTICS", "on") != std::string("off"),
        .feed_cache_mb = envOr("ECHOMILL_FEED_CACHE_MB", "256"),
        .signup = envOr("ECHOMILL_SIGNUP", "open"),
        .max_upload_mb = envOr("ECHOMILL_MAX_UPLOAD_MB", ""),
        .quota_mb = envOr("ECHOMILL_QUOTA_MB", ""),
        .import_allow_private = envOr("ECHOMILL_IMPORT_ALLOW_PRIVATE", "") == "1",
        .import_ca_file = envOr("ECHOMILL_IMPORT_CA_FILE", ""),
        .import_stall_seconds = envOr("ECHOMILL_IMPORT_STALL_SECONDS", ""),
        .import_retry_ms = envOr("ECHOMILL_IMPORT_RETRY_MS", ""),
        .import_test_public = envOr("ECHOMILL_IMPORT_TEST_PUBLIC_ADDRESSES", ""),
    };
    // Links must reach this very server when no public address is configured.
    config.link = envOr("ECHOMILL_LINK", "http://localhost:" + config.port);
    return config;
}

// An operator's command on the server's database, beside a running server
// or not (the store waits out the server's writes); the process then ends.
[[noreturn]] void runCommand(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!handler::IsCommand(args.front())) {
        std::cerr << handler::CommandUsage("echomill");
        std::_Exit(2);
    }
    const Config config = readConfig();
    auto store = store::Store::New(config.database);
    if (!store) {
        std::cerr << "failed to open database: " << store.error().message << '\n';
        std::_Exit(1);
    }
    const int status = handler::RunCommand(args, **store, config.link, std::cout, std::cerr);
    std::cout.flush();
    if (auto closed = (*store)->Close(); !closed) {
        std::cerr << "closing the database failed: " << closed.error().message << '\n';
    }
    std::_Exit(status);
}

} // namespace

int main(int argc, char** argv) {
    // The media probe helper is this program too; it never reaches the server.
    handler::ServeProbeCommand(argc, argv);
    serveMediaCommand(argc, argv);
    if (argc > 1) {
        runCommand(argc, argv);
    }
    const Config config = readConfig();
    const std::optional<handler::SignupMode> signup = handler::ParseSignupMode(config.signup);
    if (!signup) {
        fatal("ECHOMILL_SIGNUP: must be open, invite or closed, not: " + config.signup);
    }
    const sigset_t stop_signals = blockStopSignals();
    http::RaiseOpenFileLimit();
    const std::optional<std::size_t> feed_cache_bytes = feedCacheBytes(config.feed_cache_mb);
    if (!feed_cache_bytes) {
        fatal("ECHOMILL_FEED_CACHE_MB: not a whole number of mebibytes: " + config.feed_cache_mb);
    }
    const auto max_upload = megabyteLimit(config.max_upload_mb);
    if (!max_upload) {
        fatal("ECHOMILL_MAX_UPLOAD_MB: not a whole number of megabytes from 1 up: " +
              config.max_upload_mb);
    }
    const auto quota_bytes = megabyteLimit(config.quota_mb);
    if (!quota_bytes) {
        fatal("ECHOMILL_QUOTA_MB: not a whole number of megabytes from 1 up: " + config.quota_mb);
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
    const MediaConfig media_config = mediaConfig();
    handler::MediaStore media(config.upload_dir);
    media.UseBucket(media_config.bucket);
    media.SweepTemporaries(spoolDir());
    // Deletions a stop cut off midway: the account whole again, or its files gone.
    (void)handler::RecoverAsideFiles(config.upload_dir,
                                     [&store](std::int64_t user_id) -> store::Result<bool> {
                                         auto user = (*store)->GetUser(user_id);
                                         if (!user && !user.error().not_found()) {
                                             return std::unexpected(std::move(user.error()));
                                         }
                                         return user.has_value();
                                     });
    handler::SweepLeftoversHourly(**store, media);

    auto trusted = handler::stats::TrustedProxies::Parse(config.trusted_proxies);
    if (!trusted) {
        fatal("ECHOMILL_TRUSTED_PROXIES: " + trusted.error());
    }
    std::unique_ptr<handler::stats::DownloadStats> stats;
    if (config.statistics) {
        handler::stats::StatsConfig stats_config;
        stats_config.trusted = *trusted;
        if (const auto* bucket = media.Bucket()) {
            stats_config.read_head =
                [bucket](
                    std::string_view upload_path) -> std::optional<handler::stats::StoredHead> {
                auto start =
                    bucket->ReadStart(bucket->Key(upload_path), handler::stats::kHeadBytes);
                if (!start || !*start) {
                    return std::nullopt;
                }
                return handler::stats::StoredHead{.size = (*start)->first,
                                                  .first_bytes = std::move((*start)->second)};
            };
        }
        auto started = handler::stats::DownloadStats::Start(
            **store, config.upload_dir, std::move(stats_config));
        if (!started) {
            fatal(started.error());
        }
        stats = *std::move(started);
    }

    // Built once, alive until the process exits.
    handler::SessionStore sessions(**store);
    if (auto loaded = sessions.LoadKept(); !loaded) {
        fatal("failed to read the kept sessions: " + loaded.error().message);
    }
    handler::SweepExpiredSessionsHourly(sessions);
    handler::AuthMiddleware guard(**store, sessions);
    const bool https = config.link.starts_with("https://");
    // Typed text grows the database: it keeps the same room free as files do.
    const handler::DiskReserve data_reserve(config.database);
    handler::AuthHandler auth(**store, sessions, *templates, https, data_reserve, *signup);
    // Sign-in guessing is told by the same client address as the statistics.
    handler::SigninLimiter signin_limiter(*trusted);
    auth.Limiter = &signin_limiter;
    handler::UploadQuota quota(*quota_bytes, [&store, &config](std::int64_t account) {
        return handler::StoredMediaBytes(**store, config.upload_dir, account);
    });
    const handler::UploadLimits upload_limits{.max_form = *max_upload, .quota = &quota};
    handler::EpisodeHandler episodes(
        **store, *templates, config.upload_dir, config.link, data_reserve, upload_limits);
    handler::SettingsHandler settings(
        **store, config.upload_dir, config.link, data_reserve, upload_limits);
    episodes.Media.UseBucket(media_config.bucket);
    episodes.Delivery = media_config.delivery;
    handler::RSSHandler rss(**store, config.link, config.upload_dir, *feed_cache_bytes);
    handler::ExportHandler exports(**store, config.link, config.upload_dir);
    handler::StatsHandler statistics(**store, *templates, stats.get());
    handler::HealthHandler health(**store, config.upload_dir);
    handler::AccountHandler account(**store, sessions, *templates, config.upload_dir, data_reserve);
    handler::PublicHandler listeners(**store, *templates, config.link);
    listeners.UploadDir = config.upload_dir;
    health.Bucket = media_config.bucket.get();
    // Imports left unfinished by the last run go on from where they were.
    handler::import::ImportSettings import_settings = importSettings(config);
    import_settings.quota = &quota;
    handler::import::ImportRunner imports(**store, config.upload_dir, std::move(import_settings));
    handler::import::ImportHandler import_page(**store, *templates, imports);

    using handler::AuthHandler;
    using handler::EpisodeHandler;
    http::Router router;
    auto routed = handler::RegisterRoutes(
        router,
        {
            .signup = bind(auth, &AuthHandler::ServeSignup),
            .signin = bind(auth, &AuthHandler::ServeSignin),
            .signout = bind(auth, &AuthHandler::ServeSignout),
            .reset = bind(auth, &AuthHandler::ServeReset),
            .dashboard = bind(episodes, &EpisodeHandler::ServeDashboard),
            .new_episode = bind(episodes, &EpisodeHandler::ServeNew),
            .edit_episode = bind(episodes, &EpisodeHandler::ServeEdit),
            .delete_episode = bind(episodes, &EpisodeHandler::ServeDelete),
            .settings = bind(settings, &handler::SettingsHandler::ServeSettings),
            .move_show = bind(settings, &handler::SettingsHandler::ServeMove),
            .stay_show = bind(settings, &handler::SettingsHandler::ServeStay),
            .export_show = bind(exports, &handler::ExportHandler::ServeExport),
            .stats = bind(statistics, &handler::StatsHandler::ServeStats),
            .stats_csv = bind(statistics, &handler::StatsHandler::ServeCSV),
            .account = bind(account, &handler::AccountHandler::ServeAccount),
            .account_email = bind(account, &handler::AccountHandler::ServeChangeEmail),
            .account_password = bind(account, &handler::AccountHandler::ServeChangePassword),
            .account_sessions = bind(account, &handler::AccountHandler::ServeSignOutOthers),
            .account_delete = bind(account, &handler::AccountHandler::ServeDelete),
            .feed = bind(rss, &handler::RSSHandler::ServeRSS),
            .uploads = bind(episodes, &EpisodeHandler::ServeUpload),
            .chapters = bind(episodes, &EpisodeHandler::ServeChapters),
            .transcripts = bind(episodes, &EpisodeHandler::ServeTranscript),
            .episode_preview = bind(episodes, &EpisodeHandler::ServePreview),
            .static_files = staticFiles(),
            .health = bind(health, &handler::HealthHandler::ServeHealth),
            .public_show = bind(listeners, &handler::PublicHandler::ServeShow),
            .public_episode = bind(listeners, &handler::PublicHandler::ServeEpisode),
            .embed = bind(listeners, &handler::PublicHandler::ServeEmbed),
            .oembed = bind(listeners, &handler::PublicHandler::ServeOEmbed),
            .import_page = bind(import_page, &handler::import::ImportHandler::ServeImport),
            .import_retry = bind(import_page, &handler::import::ImportHandler::ServeRetry),
            .import_cancel = bind(import_page, &handler::import::ImportHandler::ServeCancel),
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
    // every session, kept ones included, is held in memory, so the loop may
    // look in it.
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
    // Once the server listens (and has logged so), not before: a start that
    // fails to listen takes up no import.
    imports.Start();
    if (auto served = server.serve(); !served) {
        fatal(served.error().message);
    }
    // Transfers end; what they fetched stays for the next start.
    imports.Stop();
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
