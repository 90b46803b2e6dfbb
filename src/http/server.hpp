// The HTTP/1.1 server: accepts connections and runs each on its own thread.
#pragma once

#include "http/answer.hpp"
#include "http/error.hpp"
#include "http/multipart.hpp"
#include "http/response.hpp"

#include <cstddef>
#include <string_view>

namespace http {

struct ServerConfig {
    // A request line and headers larger than this are answered 431.
    std::size_t max_header_bytes = 1024 * 1024;
    MultipartLimits multipart;
    // Told of every completed answer, on the thread that served it; may be empty.
    AnswerObserver on_answer;
};

class Server {
public:
    Server(Handler handler, ServerConfig config = {});

    // Listens on ":port" (every interface) or "host:port" and serves until
    // listening or accepting fails for good; returns only with an error.
    [[nodiscard]] Result<void> ListenAndServe(std::string_view address);

private:
    Handler handler_;
    ServerConfig config_;
};

} // namespace http
