// What an operator lets uploads take: the largest form.
#pragma once

#include "http/error.hpp"
#include "http/request.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace handler {

// What an operator lets uploads take.
struct UploadLimits {
    // The largest upload form, in bytes (ECHOMILL_MAX_UPLOAD_MB); nothing: no limit.
    std::optional<std::uint64_t> max_form;
};

// Reads r's multipart form as an upload of the signed-in account: its spools
// charged to it, the whole form at most limits.max_form bytes. A form whose
// declared length passes it is refused before a byte is read.
[[nodiscard]] http::Result<void>
ReadUploadForm(http::Request& r, std::size_t memory_budget, const UploadLimits& limits);

} // namespace handler
