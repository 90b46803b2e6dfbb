// The client's test-facing side: a request that gets no response fails the
// test where it was sent, and one-shot exchanges on fresh connections.
#include "client.hpp"

#include <gtest/gtest.h>

namespace itest {

Response Connection::send(const Request& request, std::chrono::milliseconds timeout) {
    Response response = exchange(request, timeout);
    if (!response.error.empty()) {
        ADD_FAILURE() << request.method << ' ' << request.target << " on port " << port_ << ": "
                      << response.error;
    }
    return response;
}

Response Fetch(int port, const Request& request, std::chrono::milliseconds timeout) {
    Connection connection(port);
    return connection.send(request, timeout);
}

std::string RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
    Connection connection(port);
    if (!connection.ok()) {
        ADD_FAILURE() << "connect to port " << port << ": " << connection.error();
        return {};
    }
    // The server may answer and close before it has read everything.
    (void)connection.write_raw(bytes);
    return connection.read_until_close(timeout);
}

} // namespace itest
