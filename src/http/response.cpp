/*
 * Builds the common answers on top of a ResponseWriter: plain-text errors, redirects and bodies
 * made of parts. All of them finish the headers before the status or the first body byte goes out,
 * because later header changes no longer reach the client. send_parts pulls from its source and
 * writes directly, holding the total to the announced length. EscapeHTML and StatusText are pure
 * helpers, which redirect uses for its small page.
 */
#include "http/response.hpp"

#include "http/request.hpp"

#include <string>

namespace http {

namespace {

struct StatusName {
    int code;
    std::string_view text;
};

// StatusText scans this from the top, so the order doesn't affect the result, and a code missing
// here gets an empty text.
constexpr StatusName kStatusNames[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

} // namespace

// Works byte by byte, so UTF-8 sequences pass through unchanged, and text already escaped is
// escaped again: "&lt;" becomes "&amp;lt;". The quotes are covered too, so the result fits inside
// a quoted attribute. The two modes differ only for '+' and the zero byte.
std::string EscapeHTML(std::string_view text, Escaping escaping) {
    const bool as_templates = escaping == Escaping::kAsTemplates;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        case '+':
            out += as_templates ? std::string_view("&#43;") : std::string_view("+");
            break;
        case '\0':
            if (as_templates) {
                out += "\xEF\xBF\xBD"; // U+FFFD
            } else {
                out.push_back(c);
            }
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

Result<void> ResponseWriter::send_parts(std::unique_ptr<BodyParts> parts, std::uint64_t length) {
    // Once the header is out, the length can no longer be announced, but the parts are still
    // checked against it.
    if (!header_written()) {
        header().set("Content-Length", std::to_string(length));
    }
    std::uint64_t left = length;
    for (;;) {
        Result<std::optional<BodyParts::Part>> part = parts->next();
        if (!part) {
            return std::unexpected(std::move(part.error()));
        }
        if (!*part) {
            // By now earlier parts may have been written, so a failure here means a body cut
            // short, not an answer that can be replaced.
            return left == 0 ? Result<void>() : Fail("http: the body's parts ended early");
        }
        const std::uint64_t size =
            (*part)->bytes.size() + ((*part)->file.valid() ? (*part)->length : 0);
        // Checked before any of this part is written, so an overrun never sends excess bytes, and
        // `left` cannot wrap. With 100 left, a part of 40 bytes and a 70-byte file fails as a
        // whole.
        if (size > left) {
            return Fail("http: the body's parts ran past its length");
        }
        left -= size;
        if (auto written = write((*part)->bytes); !written) {
            return written;
        }
        if ((*part)->file.valid()) {
            // The descriptor belongs to the part, which is destroyed at the end of this round; a
            // writer that sends later needs its own duplicate, as Outbox::add_file makes.
            if (auto sent = send_file((*part)->file.get(), (*part)->offset, (*part)->length);
                !sent) {
                return sent;
            }
        }
    }
}

void error(ResponseWriter& w, std::string_view message, int status) {
    Headers& h = w.header();
    // A length set for the answer that failed would not fit this one.
    h.erase("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    // Keeps browsers from guessing another type, since the message goes into the body unescaped.
    h.set("X-Content-Type-Options", "nosniff");
    w.write_header(status);
    std::string body;
    body.reserve(message.size() + 1);
    body.append(message).push_back('\n');
    (void)w.write(body);
}

void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
    Headers& h = w.header();
    h.set("Location", target);
    bool is_get = r.method == "GET";
    // HEAD gets the type a GET would have but no body; other methods, such as POST, get neither.
    if (is_get || r.method == "HEAD") {
        h.set("Content-Type", "text/html; charset=utf-8");
    }
    w.write_header(status);
    if (is_get) {
        // Location carries the target as given, and only this copy is escaped: "/a?b=1&c=2"
        // becomes "/a?b=1&amp;c=2" in the link. A status without a known name leaves the link text
        // empty.
        std::string body = "<a href=\"" + EscapeHTML(target, Escaping::kMarkup) + "\">";
        body.append(StatusText(status)).append("</a>.\n");
        (void)w.write(body);
    }
}

std::string_view StatusText(int status) {
    for (const auto& [code, text] : kStatusNames) {
        if (code == status) {
            return text;
        }
    }
    return {};
}

} // namespace http
