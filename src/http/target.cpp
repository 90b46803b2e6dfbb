#include "http/target.hpp"

#include "http/request.hpp"

#include <boost/url/parse.hpp>

#include <string>
#include <string_view>

namespace http {

Result<void> ParseTarget(Request& r) {
    std::string_view target = r.target;
    if (r.method == "CONNECT" || target == "*") {
        return Fail("http: target is not a path");
    }
    if (target.starts_with('/')) {
        // The query is taken as sent: it is decoded by whoever reads it, and
        // browsers leave characters in it that a strict parser refuses.
        std::size_t question = target.find('?');
        auto url = boost::urls::parse_origin_form(target.substr(0, question));
        if (!url) {
            return Fail("http: malformed target");
        }
        r.path = url->path();
        if (question != std::string_view::npos) {
            r.raw_query = std::string(target.substr(question + 1));
        }
    } else {
        auto url = boost::urls::parse_absolute_uri(target);
        if (!url) {
            return Fail("http: malformed target");
        }
        r.path = url->path();
        if (r.path.empty()) {
            r.path.push_back('/');
        }
        if (url->has_query()) {
            r.raw_query = std::string(url->encoded_query());
        }
    }
    // A NUL would cut a file name short wherever the path reaches the system.
    if (!r.path.starts_with('/') || r.path.find('\0') != std::string::npos) {
        return Fail("http: target is not a path");
    }
    return {};
}

} // namespace http
