#include "handler/upload_limits.hpp"

#include "handler/media_store.hpp"

#include <utility>

namespace handler {

http::Result<void>
ReadUploadForm(http::Request& r, std::size_t memory_budget, const UploadLimits& limits) {
    ChargeSpoolsToAccount(r);
    if (limits.max_form) {
        r.multipart_limits.max_body_bytes = *limits.max_form;
    }
    if (auto parsed = r.parse_multipart(memory_budget); !parsed) {
        return std::unexpected(std::move(parsed.error()));
    }
    return {};
}

} // namespace handler
