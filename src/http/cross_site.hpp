// Refusal of state-changing requests that a browser says come from another
// site: a form on a sibling subdomain or a foreign page posting with the
// session cookie. Clients that send neither header (curl, scripts) pass.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace http {

// Whether `r` changes state (any method but GET, HEAD and OPTIONS) while its
// browser says it comes from elsewhere: Sec-Fetch-Site other than
// "same-origin" or "none"; or, without that header, an Origin whose host and
// port differ from those of Host, or whose scheme is not `site_scheme`
// ("https" for a site linked as https://…, whatever the hop from a front
// speaks). An empty `site_scheme` compares no scheme.
[[nodiscard]] bool IsCrossSiteWrite(const Request& r, std::string_view site_scheme = {});

// Answers such requests 403 "cross-site request refused"; passes the others on.
[[nodiscard]] Handler RefuseCrossSiteWrites(Handler next, std::string site_scheme = {});

} // namespace http
