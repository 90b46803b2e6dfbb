// The answer side of a request, and the standard answer forms.
#pragma once

#include "http/body_parts.hpp"
#include "http/error.hpp"
#include "http/headers.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace http {

class Request;

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // The header fields to send; changes after the header was written are ignored.
    virtual Headers& header() = 0;
    // Sends the status line and headers; only the first call counts.
    virtual void write_header(int status) = 0;
    // Writes body bytes, sending a 200 header first if none was sent.
    [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
    // Sends `length` bytes of the open file `fd` from `offset`, with sendfile(2)
    // on a real connection. Set Content-Length before when the length is known.
    [[nodiscard]] virtual Result<void>
    send_file(int fd, std::uint64_t offset, std::uint64_t length) = 0;
    // The rest of the body, exactly `length` bytes, comes from `parts`, asked
    // for as the client takes what came before; nothing may be written after
    // it. The length goes out as Content-Length when no header was sent yet.
    // Parts that end early or run long end the connection. This default
    // writes every part now; a real connection leaves them to its event loop.
    [[nodiscard]] virtual Result<void> send_parts(std::unique_ptr<BodyParts> parts,
                                                  std::uint64_t length);

    // Writes body bytes that are a stored file's bytes from `offset`, read
    // from elsewhere (a bucket): the answer's observer counts them as sent
    // file bytes, as it counts send_file's, once they leave for the client.
    [[nodiscard]] virtual Result<void> write_file_bytes(std::string_view bytes,
                                                        std::uint64_t offset) {
        (void)offset;
        return write(bytes);
    }

    // The answer stands for `length` bytes of a stored file from `offset`
    // that it does not send (a redirect to the file elsewhere): the
    // observer counts them as sent.
    virtual void stand_for_file_bytes(std::uint64_t offset, std::uint64_t length) {
        (void)offset;
        (void)length;
    }

    [[nodiscard]] virtual bool header_written() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error: the status, "text/plain; charset=utf-8", nosniff, and
// the message followed by a newline.
void error(ResponseWriter& w, std::string_view message, int status);

// A redirect to `target`, sent unchanged in Location. GET and HEAD also get
// "text/html; charset=utf-8", and GET a short body linking to the target.
void redirect(ResponseWriter& w, const Request& r, std::string_view target, int status);

// Which characters escaping writes as references, for element content and
// quoted attribute values. kMarkup: & < > " and ' only, enough for the
// platform's own small bodies (redirect links, directory listings).
// kAsTemplates also writes '+' (&#43;) and NUL (U+FFFD) as the page template
// engine does, so a value a page builds by hand reads the same.
enum class Escaping { kMarkup, kAsTemplates };

[[nodiscard]] std::string EscapeHTML(std::string_view text, Escaping escaping);

// The reason phrase of a status code ("See Other" for 303).
[[nodiscard]] std::string_view StatusText(int status);

} // namespace http
