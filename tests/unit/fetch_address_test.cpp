// The addresses imports refuse to connect to, by class: every block a name
// could lead to that is this machine or the network behind it.
#include "fetch/address.hpp"
#include "fetch/client.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

struct AddressCase {
    std::string_view address;
    // Compared exactly with the class name that RefusedClassOf returns, so a change of wording
    // there must be made here too.
    std::string_view refused; // "" when allowed
    const char* why;
};

TEST(FetchAddress, ClassTable) {
    const AddressCase cases[] = {
        {"127.0.0.1", "loopback", "the machine itself"},
        {"127.255.1.2", "loopback", "all of 127/8 is the machine"},
        {"10.0.0.1", "private", "10/8"},
        {"10.255.255.255", "private", "the end of 10/8"},
        {"172.16.0.1", "private", "172.16/12"},
        {"172.31.255.1", "private", "the end of 172.16/12"},
        {"172.32.0.1", "", "just past 172.16/12 is public"},
        {"192.168.1.1", "private", "192.168/16"},
        {"100.64.0.1", "private", "carrier-grade NAT space"},
        {"169.254.169.254", "link-local", "the cloud metadata address"},
        {"224.0.0.1", "multicast", "IPv4 multicast"},
        {"239.255.255.250", "multicast", "SSDP multicast"},
        {"0.0.0.0", "unspecified", "connects to the machine on Linux"},
        {"0.1.2.3", "reserved", "this network"},
        {"255.255.255.255", "reserved", "broadcast"},
        {"93.184.216.34", "", "an ordinary public address"},
        {"8.8.8.8", "", "another public address"},
        {"::1", "loopback", "IPv6 loopback"},
        {"::", "unspecified", "IPv6 unspecified"},
        {"fc00::1", "private", "unique local fc00::/7"},
        {"fd12:3456::1", "private", "the fd half of fc00::/7"},
        {"fe80::1", "link-local", "IPv6 link-local"},
        {"ff02::1", "multicast", "IPv6 multicast"},
        {"::ffff:127.0.0.1", "loopback", "IPv4-mapped loopback is still loopback"},
        {"::ffff:10.1.2.3", "private", "IPv4-mapped private"},
        {"::ffff:93.184.216.34", "", "IPv4-mapped public"},
        {"64:ff9b::7f00:1", "loopback", "NAT64 of loopback"},
        {"2001:db8::1", "reserved", "documentation prefix"},
        {"2606:2800:220:1:248:1893:25c8:1946", "", "a public IPv6 address"},
        {"not an address", "unreadable", "text that is no address"},
    };
    for (const AddressCase& c : cases) {
        EXPECT_EQ(fetch::RefusedClassOf(c.address), c.refused) << c.address << ": " << c.why;
    }
}

// The scheme is matched without regard to case, and an address with no scheme is refused rather
// than taken as http.
TEST(FetchAddress, WebSchemesOnly) {
    EXPECT_TRUE(fetch::WebScheme("http://example.com/feed"));
    EXPECT_TRUE(fetch::WebScheme("HTTPS://example.com/feed"));
    EXPECT_FALSE(fetch::WebScheme("file:///etc/passwd"));
    EXPECT_FALSE(fetch::WebScheme("ftp://example.com/feed"));
    EXPECT_FALSE(fetch::WebScheme("gopher://example.com"));
    EXPECT_FALSE(fetch::WebScheme("example.com/feed"));
}

} // namespace
