/*
 * Reads a feed and its files from the web for an import, through a client the caller lends.
 * WebSource hands out the reader as an ImportSource; ReadFeed turns a failed fetch into a
 * sentence, while ReadFile passes the fetch error on unchanged, so its caller still sees the kind.
 */
#include "handler/import/source.hpp"

#include <utility>

namespace handler::import {

namespace {

class Web final : public ImportSource {
public:
    Web(const fetch::Client& client, std::string url)
        : client_(client)
        , url_(std::move(url)) {}

    [[nodiscard]] Result<SourceFeed> ReadFeed(std::uint64_t max_bytes) const override {
        fetch::Request request{.url = url_,
                               .offset = 0,
                               .if_range = {},
                               .compressed = true,
                               .max_bytes = max_bytes,
                               .cancelled = {}};
        auto fetched = client_.FetchText(request);
        if (!fetched) {
            return Fail("the feed could not be fetched: " + FetchFailure(fetched.error()));
        }
        // The base comes from the fetched head rather than url_, so relative links follow the
        // address the fetch reports.
        return SourceFeed{.document = std::move(fetched->second),
                          .base_url = std::move(fetched->first.url)};
    }

    [[nodiscard]] fetch::Result<fetch::Head> ReadFile(const fetch::Request& request,
                                                      const fetch::Sink& sink) const override {
        return client_.Fetch(request, sink);
    }

private:
    // Held by reference, so the client must outlive this source.
    const fetch::Client& client_;
    std::string url_;
};

} // namespace

std::unique_ptr<ImportSource> WebSource(const fetch::Client& client, std::string url) {
    return std::make_unique<Web>(client, std::move(url));
}

std::string FetchFailure(const fetch::Error& error) {
    // This kind's message continues the words "it is"; the others are passed on as they are.
    if (error.kind == fetch::Error::Kind::TooLarge) {
        return "it is " + error.message;
    }
    return error.message;
}

} // namespace handler::import
