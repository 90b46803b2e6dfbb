#include "handler/settings.hpp"

namespace handler {

void SettingsHandler::ServeSettings(http::ResponseWriter& w, http::Request&) {
    http::error(w, "not found", 404);
}

} // namespace handler
