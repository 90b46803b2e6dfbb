// The test client is strict where a lenient one would let a framing fault of
// the server pass: a damaged size or a cut body is an error, not an end.
#include "fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace itest {
namespace {

struct FramingCase {
    std::string name;
    std::string bytes;
    std::string body; // when the response reads whole
    bool refused;
};

TEST(Client, ReadsOnlyWellFramedResponses) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::vector<FramingCase> cases = {
        {"length", ok + "Content-Length: 2\r\n\r\nhi", "hi", false},
        {"chunks",
         ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1\r\n!\r\n0\r\n\r\n",
         "hi!",
         false},
        {"until close", ok + "\r\nhello", "hello", false},
        // strtoull would read these sizes as 0, the end of the body.
        {"garbage chunk size",
         ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhi\r\n0\r\n\r\n",
         "",
         true},
        {"garbage length", ok + "Content-Length: x2\r\n\r\nhi", "", true},
        {"two lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", "", true},
        {"cut body", ok + "Content-Length: 5\r\n\r\nhi", "", true},
        {"chunk without its CRLF",
         ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhiX0\r\n\r\n",
         "",
         true},
        {"no status line", "hello\r\n\r\n", "", true},
    };
    for (const auto& c : cases) {
        const Response response = ParseResponse(c.bytes);
        EXPECT_EQ(!response.error.empty(), c.refused) << c.name << ": " << response.error;
        if (!c.refused) {
            EXPECT_EQ(response.body, c.body) << c.name;
        }
    }
}

} // namespace
} // namespace itest
