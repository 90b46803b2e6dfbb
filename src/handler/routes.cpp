/*
 * Builds the table that ties each URL pattern to its endpoint, wraps the endpoints that depend on
 * a session in a guard, and hands every entry to the router together with the way its body is
 * taken. The body kind stored at registration is what BodyKindOf later asks the router for, so the
 * routes have to be registered before requests are classified.
 */
#include "handler/routes.hpp"

#include "http/media_type.hpp"
#include "http/request.hpp"

#include <utility>

namespace handler {

// Both guards must hold a callable: they are invoked while the table is built, and an empty
// std::function throws.
http::Result<void> RegisterRoutes(http::Router& router, Endpoints endpoints, const Guards& guards) {
    struct Route {
        const char* pattern;
        http::Handler handler;
        // Entries that give only a pattern and a handler get this default, so a new route that
        // takes large uploads must name kStreamed itself.
        http::BodyKind body = http::BodyKind::kSmall;
    };

    constexpr auto kStreamed = http::BodyKind::kStreamed;

    // The handlers are moved out of the by-value parameter. Braced initializers run in order, so
    // "/rss" must copy the feed handler before the "/rss/{slug}" entry moves it away.
    Endpoints& e = endpoints;
    // "/rss" serves the feed named in its query, as links made before feed paths do.
    Route table[] = {
        {"/signup", guards.redirect_if_authed(std::move(e.signup))},
        {"/signin", guards.redirect_if_authed(std::move(e.signin))},
        {"/signout", std::move(e.signout)},
        // Open with or without a session: the link alone names the account.
        {"/reset", std::move(e.reset)},
        {"/", guards.require_auth(std::move(e.dashboard))},
        {"/episodes/new", guards.require_auth(std::move(e.new_episode)), kStreamed},
        {"/episodes/edit", guards.require_auth(std::move(e.edit_episode)), kStreamed},
        {"/episodes/delete", guards.require_auth(std::move(e.delete_episode))},
        {"/episodes/preview", guards.require_auth(std::move(e.episode_preview))},
        {"/settings", guards.require_auth(std::move(e.settings)), kStreamed},
        {"/settings/move", guards.require_auth(std::move(e.move_show))},
        {"/settings/stay", guards.require_auth(std::move(e.stay_show))},
        {"/export", guards.require_auth(std::move(e.export_show))},
        {"/stats", guards.require_auth(std::move(e.stats))},
        {"/stats.csv", guards.require_auth(std::move(e.stats_csv))},
        {"/account", guards.require_auth(std::move(e.account))},
        {"/account/email", guards.require_auth(std::move(e.account_email))},
        {"/account/password", guards.require_auth(std::move(e.account_password))},
        {"/account/sessions", guards.require_auth(std::move(e.account_sessions))},
        {"/account/delete", guards.require_auth(std::move(e.account_delete))},
        {"/rss", e.feed},
        {"GET /rss/{slug}", std::move(e.feed)},
        {"/uploads/", std::move(e.uploads)},
        {"GET /chapters/{file}", std::move(e.chapters)},
        {"GET /transcripts/{file}", std::move(e.transcripts)},
        {"/static/", std::move(e.static_files)},
        {"GET /healthz", std::move(e.health)},
        {"GET /p/{slug}", std::move(e.public_show)},
        {"GET /p/{slug}/{id}", std::move(e.public_episode)},
        {"GET /embed/{id}", std::move(e.embed)},
        {"GET /oembed", std::move(e.oembed)},
        {"/import", guards.require_auth(std::move(e.import_page))},
        {"/import/retry", guards.require_auth(std::move(e.import_retry))},
        {"/import/cancel", guards.require_auth(std::move(e.import_cancel))},
    };
    // Stops at the first refused pattern; entries already added are not taken back out here.
    for (Route& route : table) {
        if (auto added = router.handle(route.pattern, std::move(route.handler), route.body);
            !added) {
            return added;
        }
    }
    return {};
}

http::BodyKind BodyKindOf(const http::Router& router, const http::Request& r) {
    auto media = http::ParseMediaType(r.header("Content-Type"));
    // A missing or unparsable Content-Type also counts as small, so a JSON body sent to
    // "/episodes/new" is not streamed even though that route is registered as kStreamed.
    if (!media || media->type != "multipart/form-data") {
        return http::BodyKind::kSmall;
    }
    return router.body_kind(r);
}

} // namespace handler
