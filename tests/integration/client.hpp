// The strict HTTP client of the integration tests (shared with bench/), with
// requests that fail the test when no response comes back.
#pragma once

#include "http_client.hpp"
#include "http_message.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace itest {

// One request on a fresh connection.
[[nodiscard]] Response
Fetch(int port, const Request& request, std::chrono::milliseconds timeout = kDefaultTimeout);

// Sends exactly `bytes` on a fresh connection and returns everything the server
// writes until it closes the connection or the time is up.
[[nodiscard]] std::string
RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = kDefaultTimeout);

} // namespace itest
