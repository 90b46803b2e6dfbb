// Requests served by a router in memory, for the router and route table tests.
#pragma once

#include "http/recorder.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

#include <string>

namespace router_support {

inline http::Request makeRequest(std::string method, std::string path, std::string query = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = query.empty() ? path : path + "?" + query;
    r.path = std::move(path);
    r.raw_query = std::move(query);
    return r;
}

struct Answer {
    int status;
    std::string body;
    std::string location;
};

inline Answer serve(const http::Router& router, http::Request r) {
    http::ResponseRecorder w;
    router.serve(w, r);
    return {w.code(), w.body, std::string(w.sent_header().get("Location"))};
}

// A handler that answers with its name (and the slug when the path has one).
inline http::Handler named(const std::string& name) {
    return [name](http::ResponseWriter& w, http::Request& r) {
        std::string slug = r.path_value("slug");
        (void)w.write(slug.empty() ? name : name + " slug=" + slug);
    };
}

} // namespace router_support
