// Where an import reads a show from. A feed on the web is the one source
// today; an export archive uploaded through the import page is another kind
// to come, giving the same feed document and the same files from a local
// copy instead of from URLs.
#pragma once

#include "fetch/client.hpp"
#include "handler/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace handler::import {

struct SourceFeed {
    std::string document;
    std::string base_url; // what relative links in it are resolved against
};

class ImportSource {
public:
    virtual ~ImportSource() = default;
    // The feed document, at most `max_bytes`.
    [[nodiscard]] virtual Result<SourceFeed> ReadFeed(std::uint64_t max_bytes) const = 0;
    // One file the feed names, from request.offset on, into `sink`.
    [[nodiscard]] virtual fetch::Result<fetch::Head> ReadFile(const fetch::Request& request,
                                                              const fetch::Sink& sink) const = 0;
};

// A feed on the web at `url`, fetched with `client`.
[[nodiscard]] std::unique_ptr<ImportSource> WebSource(const fetch::Client& client, std::string url);

// What a podcaster is told of a failed fetch: "HTTP 404", "refused to
// connect to 10.0.0.1, a private address", …
[[nodiscard]] std::string FetchFailure(const fetch::Error& error);

} // namespace handler::import
