// Client addresses for download counting: parsing, the trusted fronts named
// by ECHOMILL_TRUSTED_PROXIES, and which address a request really came from.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {
class Request;
}

namespace handler::stats {

// An IPv4 or IPv6 address, IPv4 kept in its IPv4-mapped IPv6 form so that
// one comparison serves both families. Trivially copyable: it travels in
// the fixed records of the download queue.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    bool valid = false;

    [[nodiscard]] bool is_v4() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// "192.0.2.1", "2001:db8::1", "[2001:db8::1]", "192.0.2.1:8080" or
// "[2001:db8::1]:443"; nullopt for anything else.
[[nodiscard]] std::optional<IpAddress> ParseIpAddress(std::string_view text);

// The address from a socket's sockaddr (AF_INET or AF_INET6); invalid otherwise.
[[nodiscard]] IpAddress FromSockaddr(const void* sockaddr);

// The part of an address that names one listener's network: an IPv6
// address is cut to its first 64 bits (one customer's prefix), IPv4 kept whole.
[[nodiscard]] IpAddress ListenerNetwork(const IpAddress& address);

struct Cidr {
    IpAddress base;
    int prefix_bits = 128; // counted on the 128-bit form
};

// The fronts whose X-Forwarded-For is believed: addresses or CIDRs.
class TrustedProxies {
public:
    TrustedProxies() = default;

    // A list separated by commas and/or white space ("127.0.0.1, 10.0.0.0/8 ::1");
    // empty text trusts nobody. Fails naming the first entry it cannot read.
    [[nodiscard]] static std::expected<TrustedProxies, std::string> Parse(std::string_view text);

    [[nodiscard]] bool Contains(const IpAddress& address) const;

    [[nodiscard]] bool empty() const { return ranges_.empty(); }

private:
    std::vector<Cidr> ranges_;
};

// The connecting peer, unless it is a trusted front: then the right-most
// address of X-Forwarded-For that is not itself trusted (the first hop no
// trusted front vouches for). When every listed hop is trusted, the left-most
// one; when the list is empty or a hop does not read as an address, the
// nearest trusted hop, as nothing beyond it can be believed.
[[nodiscard]] IpAddress
ClientAddress(const IpAddress& peer, std::string_view forwarded_for, const TrustedProxies& trusted);

// The last X-Forwarded-For field of `r`, the one to read ClientAddress from;
// empty when there is none.
[[nodiscard]] std::string_view LastForwardedFor(const http::Request& r);

} // namespace handler::stats
