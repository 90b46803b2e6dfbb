// An incoming request as handlers see it: method, paths, query, headers,
// cookies, path values, the lazily read body, and a slot for the signed-in user.
#pragma once

#include "http/body.hpp"
#include "http/error.hpp"
#include "http/form.hpp"
#include "http/headers.hpp"
#include "http/multipart.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Request {
public:
    std::string method;    // as sent, e.g. "GET"
    std::string target;    // the raw request target, e.g. "/rss?slug=a%20b"
    std::string path;      // the decoded path, e.g. "/rss"
    std::string raw_query; // the undecoded text after '?', without it
    Headers headers;

    // Set by the server; the body is read only when a handler asks for it.
    BodySource* body = nullptr;
    MultipartLimits multipart_limits;
    // The connecting peer, a sockaddr_in or sockaddr_in6 (as the answer's
    // observer is told it); null when unknown.
    const void* peer_sockaddr = nullptr;

    [[nodiscard]] std::string_view header(std::string_view name) const { return headers.get(name); }

    // The first cookie of that name.
    [[nodiscard]] std::optional<std::string> cookie(std::string_view name) const;

    // The first query parameter of that name, decoded; "" when absent.
    [[nodiscard]] std::string query_value(std::string_view name) const;
    [[nodiscard]] const FormValues& query() const;

    // A value matched by a "{name}" router pattern; "" when absent.
    [[nodiscard]] std::string path_value(std::string_view name) const;
    void set_path_value(std::string name, std::string value);

    // The first value of `name` in the body, else in the query; "" if none.
    // The body is URL-encoded, or multipart: parsed by parse_multipart before,
    // or else read here for its text fields only, its file parts dropped.
    [[nodiscard]] std::string form_value(std::string_view name);

    // Every value of the body as form_value reads it, in the order sent: for
    // fields numbered by the page ("chapter_title_3"), read in one pass.
    [[nodiscard]] FormValues form_values();

    // Reads the body as form_value does, telling why it is no form: a body
    // that is not one (Malformed), or one larger than such forms (TooLarge).
    [[nodiscard]] Result<void> parse_form();

    // Parses a multipart/form-data body once, holding at most `budget` bytes
    // of its files in memory and spooling the rest, within multipart_limits;
    // later calls return the same form.
    [[nodiscard]] Result<MultipartForm*> parse_multipart(std::size_t budget);

    // The parsed form, or nullptr before a successful parse_multipart.
    [[nodiscard]] MultipartForm* multipart_form() { return multipart_ ? &*multipart_ : nullptr; }

    // The first file of a multipart field parsed by parse_multipart; fails
    // with ErrorKind::NoFile ("http: no such file") when none was sent.
    [[nodiscard]] Result<FormFile*> form_file(std::string_view name);

    // The context slot that the session guard fills; 0 means nobody.
    std::int64_t user_id = 0;

private:
    void parseBodyOnce();
    // Why a body announced as `length` bytes can't be taken, before reading it.
    [[nodiscard]] std::optional<Error> announcedRefusal(std::uint64_t length,
                                                        std::size_t budget) const;
    [[nodiscard]] Result<MultipartForm*> parseMultipartWith(std::size_t memory_budget,
                                                            const MultipartLimits& limits);

    mutable std::optional<FormValues> query_;
    std::vector<std::pair<std::string, std::string>> path_values_;
    bool body_parsed_ = false;
    FormValues body_values_;
    std::optional<MultipartForm> multipart_;
    std::optional<Error> multipart_error_;
    std::optional<Error> form_error_;
};

} // namespace http
