// Which address a media request is counted under, with and without trusted fronts.
#include "handler/stats/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using handler::stats::ClientAddress;
using handler::stats::IpAddress;
using handler::stats::ParseIpAddress;
using handler::stats::TrustedProxies;

// Checks address handling from the bottom up: parsing one address, cutting it to a listener's
// network, reading a list of trusted proxies, and finally choosing the client from a peer and its
// forwarded header. Most tests are tables whose addresses are written as text and turned into
// values by this helper, so they rely on the parsing that the first test checks. Text that does
// not parse fails the running test here, and a default address lets it carry on.
IpAddress ip(const char* text) {
    std::optional<IpAddress> address = ParseIpAddress(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

TEST(Address, ReadsTheFormsProxiesWrite) {
    struct Check {
        const char* text;
        const char* same_as; // nullptr: must be refused
    };

    // A port after an IPv6 address needs brackets, since the address itself is full of colons. An
    // unclosed bracket or a port above 65535 makes the whole text unreadable; the bad part is not
    // just dropped.
    const Check checks[] = {
        {"192.0.2.1", "192.0.2.1"},
        {" 192.0.2.1 ", "192.0.2.1"},
        {"192.0.2.1:8080", "192.0.2.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:443", "2001:db8::1"},
        // A dual-stack socket reports IPv4 peers in the mapped form.
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"", nullptr},
        {"unknown", nullptr},
        {"192.0.2.1:99999", nullptr},
        {"192.0.2", nullptr},
        {"[2001:db8::1", nullptr},
        {"2001:db8::1%eth0-but-far-too-long-to-be-any-address-at-all-really", nullptr},
    };
    for (const Check& check : checks) {
        std::optional<IpAddress> parsed = ParseIpAddress(check.text);
        if (check.same_as == nullptr) {
            EXPECT_FALSE(parsed) << check.text;
        } else {
            EXPECT_EQ(parsed, ParseIpAddress(check.same_as)) << check.text;
        }
    }
}

TEST(Address, CutsIpv6ToItsNetworkAndKeepsIpv4Whole) {
    // The first four groups, 64 bits, are the same here and only the host part differs; the next
    // check changes the fourth group, so the networks differ.
    EXPECT_EQ(ListenerNetwork(ip("2001:db8:1:2:aaaa::1")), ListenerNetwork(ip("2001:db8:1:2::ff")));
    EXPECT_NE(ListenerNetwork(ip("2001:db8:1:2::1")), ListenerNetwork(ip("2001:db8:1:3::1")));
    EXPECT_NE(ListenerNetwork(ip("192.0.2.1")), ListenerNetwork(ip("192.0.2.2")));
}

TEST(Address, TrustedListAcceptsAddressesAndCidrs) {
    // Commas, spaces and tabs all separate entries, and a plain address matches only itself.
    auto trusted = TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8\t::1 fd00::/8");
    // The streamed error() is evaluated only when the assertion fails, which is the only time
    // there is an error to read.
    ASSERT_TRUE(trusted) << trusted.error();

    struct Check {
        const char* address;
        bool trusted;
    };

    const Check checks[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"10.200.3.4", true},
        {"11.0.0.1", false},
        {"::1", true},
        {"fd12:3456::1", true},
        {"fe80::1", false},
        // An IPv4 CIDR must not swallow IPv6 addresses that share its bits.
        {"::a00:1", false},
    };
    for (const Check& check : checks) {
        EXPECT_EQ(trusted->Contains(ip(check.address)), check.trusted) << check.address;
    }
}

TEST(Address, TrustedListRefusesWhatItCannotRead) {
    for (const char* text :
         {"10.0.0.0/33", "fd00::/129", "example.org", "10.0.0.0/", "10.0.0.0/8x"}) {
        auto trusted = TrustedProxies::Parse(text);
        // ASSERT, because the next line reads error(), which exists only after a refusal. The
        // message must quote the offending entry.
        ASSERT_FALSE(trusted) << text;
        EXPECT_NE(trusted.error().find(text), std::string::npos) << trusted.error();
    }
    EXPECT_TRUE(TrustedProxies::Parse("")->empty());
}

// The walk starts at the peer and goes leftwards through the header while the hop in hand is
// trusted. With an outside client followed by a 10.x proxy, the proxy is stepped over and the
// client is the answer. If every hop is trusted the left-most one is taken, and an unreadable
// entry ends the walk at the last good hop. A blank entry after a trailing comma is skipped.
TEST(Address, ClientIsTheRightMostUntrustedHop) {
    const TrustedProxies trusted = *TrustedProxies::Parse("10.0.0.0/8");

    struct Check {
        const char* peer;
        const char* forwarded_for;
        const char* client;
    };

    const Check checks[] = {
        // Anyone may send the header; only a trusted front's is believed.
        {"203.0.113.9", "198.51.100.1", "203.0.113.9"},
        {"10.0.0.1", "198.51.100.1", "198.51.100.1"},
        // A client's own forged entries stand left of the one the front added.
        {"10.0.0.1", "1.1.1.1, 198.51.100.1", "198.51.100.1"},
        {"10.0.0.1", "198.51.100.1, 10.0.0.7", "198.51.100.1"},
        {"10.0.0.1", "198.51.100.1,10.0.0.7 , ", "198.51.100.1"},
        {"10.0.0.1", "10.0.0.8, 10.0.0.7", "10.0.0.8"},
        {"10.0.0.1", "", "10.0.0.1"},
        {"10.0.0.1", "garbage, 10.0.0.7", "10.0.0.7"},
        {"10.0.0.1", "[2001:db8::5]:1234", "2001:db8::5"},
    };
    for (const Check& check : checks) {
        EXPECT_EQ(ClientAddress(ip(check.peer), check.forwarded_for, trusted), ip(check.client))
            << check.peer << " / " << check.forwarded_for;
    }
}

// Even a loopback peer has its header ignored until it is listed.
TEST(Address, NobodyIsTrustedByDefault) {
    EXPECT_EQ(ClientAddress(ip("127.0.0.1"), "198.51.100.1", TrustedProxies{}), ip("127.0.0.1"));
}

} // namespace
