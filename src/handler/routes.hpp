// The route table: the pattern each page, feed and file answers under, and
// which of them need a session (or must not have one).
#pragma once

#include "http/error.hpp"
#include "http/router.hpp"

#include <functional>

namespace handler {

// What each route serves, before any guard.
struct Endpoints {
    http::Handler signup;
    http::Handler signin;
    http::Handler signout;
    http::Handler reset;
    http::Handler dashboard;
    http::Handler new_episode;
    http::Handler edit_episode;
    http::Handler delete_episode;
    http::Handler settings;
    http::Handler move_show;
    http::Handler stay_show;
    http::Handler export_show;
    http::Handler stats;
    http::Handler stats_csv;
    http::Handler account;
    http::Handler account_email;
    http::Handler account_password;
    http::Handler account_sessions;
    http::Handler account_delete;
    http::Handler feed;
    http::Handler uploads;
    http::Handler chapters;
    http::Handler transcripts;
    http::Handler episode_preview;
    http::Handler static_files;
    http::Handler health;
    http::Handler public_show;
    http::Handler public_episode;
    http::Handler embed;
    http::Handler oembed;
    http::Handler import_page;
    http::Handler import_retry;
    http::Handler import_cancel;
};

// The two session guards, as functions from handler to handler.
struct Guards {
    std::function<http::Handler(http::Handler)> require_auth;
    std::function<http::Handler(http::Handler)> redirect_if_authed;
};

// Fails with the router's reason when a pattern is refused. The routes that
// store files (episodes, the cover in the settings) stream their bodies.
[[nodiscard]] http::Result<void>
RegisterRoutes(http::Router& router, Endpoints endpoints, const Guards& guards);

// How the server takes a request's body: a multipart form to a route that
// stores files streams to its handler; every other body is small, read whole
// before a handler runs.
[[nodiscard]] http::BodyKind BodyKindOf(const http::Router& router, const http::Request& r);

} // namespace handler
