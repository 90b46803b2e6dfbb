#include "handler/routes.hpp"

#include <utility>

namespace handler {

http::Result<void> RegisterRoutes(http::Router& router, Endpoints endpoints, const Guards& guards) {
    struct Route {
        const char* pattern;
        http::Handler handler;
    };

    Endpoints& e = endpoints;
    // "/rss" serves the feed named in its query, as links made before feed paths do.
    Route table[] = {
        {"/signup", guards.redirect_if_authed(std::move(e.signup))},
        {"/signin", guards.redirect_if_authed(std::move(e.signin))},
        {"/signout", std::move(e.signout)},
        {"/", guards.require_auth(std::move(e.dashboard))},
        {"/episodes/new", guards.require_auth(std::move(e.new_episode))},
        {"/episodes/edit", guards.require_auth(std::move(e.edit_episode))},
        {"/episodes/delete", guards.require_auth(std::move(e.delete_episode))},
        {"/settings", guards.require_auth(std::move(e.settings))},
        {"/stats", guards.require_auth(std::move(e.stats))},
        {"/stats.csv", guards.require_auth(std::move(e.stats_csv))},
        {"/rss", e.feed},
        {"GET /rss/{slug}", std::move(e.feed)},
        {"/uploads/", std::move(e.uploads)},
        {"/static/", std::move(e.static_files)},
        {"GET /healthz", std::move(e.health)},
    };
    for (Route& route : table) {
        if (auto added = router.handle(route.pattern, std::move(route.handler)); !added) {
            return added;
        }
    }
    return {};
}

} // namespace handler
