// ImportHandler: the "Import a podcast" page, where a podcaster names a feed
// to bring here and follows the import, item by item, with "Retry failed"
// and "Cancel".
#pragma once

#include "handler/import/runner.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "store/store.hpp"

#include <functional>
#include <string>
#include <vector>

namespace handler {
class Templates;
}

namespace handler::import {

// "episode 12 of 240 · 1.3 GB of 9.8 GB · about 6 min left": items finished
// of all, bytes held of the bytes expected, and the time left at the rate
// of this run; a part that is not known yet is left out.
[[nodiscard]] std::string ProgressLine(const std::vector<store::ImportItem>& items,
                                       const std::optional<LiveProgress>& live);

class ImportHandler {
public:
    ImportHandler(store::Store& store, const Templates& templates, ImportRunner& runner)
        : store_(store)
        , templates_(templates)
        , runner_(runner) {}

    // GET: the form and the latest import; POST: starts an import of "feed_url".
    void ServeImport(http::ResponseWriter& w, http::Request& r);
    // POST: the failed items of the latest import once more.
    void ServeRetry(http::ResponseWriter& w, http::Request& r);
    // POST: ends the latest import; what is in stays.
    void ServeCancel(http::ResponseWriter& w, http::Request& r);

private:
    void servePage(http::ResponseWriter& w, http::Request& r);
    void start(http::ResponseWriter& w, http::Request& r);
    // A POST that does `act` to the user's latest import, then back to the page.
    void onLatestJob(http::ResponseWriter& w,
                     http::Request& r,
                     const std::function<store::Result<void>(const store::ImportJob&)>& act);

    store::Store& store_;
    const Templates& templates_;
    ImportRunner& runner_;
};

} // namespace handler::import
