#include "handler/episode.hpp"

namespace handler {

void EpisodeHandler::ServeDashboard(http::ResponseWriter& w, http::Request&) {
    http::error(w, "not found", 404);
}

void EpisodeHandler::ServeNew(http::ResponseWriter& w, http::Request&) {
    http::error(w, "not found", 404);
}

void EpisodeHandler::ServeEdit(http::ResponseWriter& w, http::Request&) {
    http::error(w, "not found", 404);
}

void EpisodeHandler::ServeDelete(http::ResponseWriter& w, http::Request&) {
    http::error(w, "not found", 404);
}

} // namespace handler
