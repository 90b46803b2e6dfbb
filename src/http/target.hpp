// The request target: the decoded path and the raw query of a request line.
#pragma once

#include "http/error.hpp"

namespace http {

class Request;

// Fills `r.path` and `r.raw_query` from `r.target` (and `r.method`); fails for
// a target that is neither a path nor an absolute URL with valid escapes.
[[nodiscard]] Result<void> ParseTarget(Request& r);

} // namespace http
