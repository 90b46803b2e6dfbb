/*
 * Reads IP addresses from text and from socket structures into one 16-byte form, and finds the
 * client behind trusted proxies. IPv4 is stored as an IPv4-mapped IPv6 address, so comparing,
 * range matching and hashing need no second case for it. TrustedProxies::Parse builds the list of
 * ranges; ClientAddress then uses it to decide how far back in a forwarded list it may look, and
 * ListenerNetwork reduces the result to the unit that is counted.
 */
#include "handler/stats/address.hpp"

#include "http/request.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace handler::stats {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The longest text inet_pton reads, with room for its terminating NUL.
constexpr std::size_t kMaxAddressText = INET6_ADDRSTRLEN + 1;

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t";
    const auto first = text.find_first_not_of(kSpace);
    // Blank text has to leave here, since substr would throw for a start at npos.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// inet_pton wants a NUL-terminated text; copied into a fixed buffer so that
// the request path never allocates for it.
std::optional<IpAddress> parseBare(std::string_view text) {
    // Text of kMaxAddressText bytes or more is refused, which leaves room in the buffer for the
    // NUL added below.
    if (text.empty() || text.size() >= kMaxAddressText) {
        return std::nullopt;
    }
    char buffer[kMaxAddressText];
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    IpAddress address;
    // A colon decides the family, as IPv4 text without its port has none.
    if (text.find(':') == std::string_view::npos) {
        in_addr v4{};
        if (::inet_pton(AF_INET, buffer, &v4) != 1) {
            return std::nullopt;
        }
        std::ranges::copy(kMappedPrefix, address.bytes.begin());
        // inet_pton writes network byte order, so the four bytes keep the order in which they are
        // read.
        std::memcpy(address.bytes.data() + 12, &v4, 4);
    } else if (::inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) {
        return std::nullopt;
    }
    address.valid = true;
    return address;
}

bool validPort(std::string_view text) {
    unsigned port = 0;
    // The end must be reached, so "80x" fails; empty text and numbers too large for unsigned come
    // back as an error code. Port 0 passes.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    return ec == std::errc{} && end == text.data() + text.size() && port <= 65535;
}

// Compares whole bytes while at least 8 bits remain, then the high bits of one more. For 116 bits
// that is 14 full bytes and the mask 0xf0 on the next. The base is masked too, so it may have host
// bits set; a prefix of 0 matches every address.
bool inRange(const IpAddress& address, const Cidr& range) {
    int bits = range.prefix_bits;
    for (std::size_t i = 0; i < address.bytes.size() && bits > 0; ++i, bits -= 8) {
        const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
        if ((address.bytes[i] & mask) != (range.base.bytes[i] & mask)) {
            return false;
        }
    }
    return true;
}

std::optional<Cidr> parseCidr(std::string_view text) {
    const auto slash = text.find('/');
    std::optional<IpAddress> base = parseBare(text.substr(0, slash));
    if (!base) {
        return std::nullopt;
    }
    const int family_bits = base->is_v4() ? 32 : 128;
    int bits = family_bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
        // The int parse accepts a minus sign, hence the check for negative values.
        if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
            bits < 0 || bits > family_bits) {
            return std::nullopt;
        }
    }
    // Prefixes are kept relative to the 128-bit form, so IPv4 gets 96 added: /8 becomes 104, and a
    // lone address without a slash becomes 128. Even an IPv4 /0 becomes 96 and so matches IPv4
    // alone.
    return Cidr{*base, bits + (128 - family_bits)};
}

} // namespace

bool IpAddress::is_v4() const {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
    text = trimmed(text);
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view after = text.substr(close + 1);
        // After the bracket only the end or a colon with a valid port may follow. The port is
        // checked and then dropped.
        if (!after.empty() && !(after.starts_with(':') && validPort(after.substr(1)))) {
            return std::nullopt;
        }
        return parseBare(text.substr(1, close - 1));
    }
    // One colon can only be an IPv4 address with a port; IPv6 has at least two.
    if (const auto colon = text.find(':');
        colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        if (!validPort(text.substr(colon + 1))) {
            return std::nullopt;
        }
        text = text.substr(0, colon);
    }
    return parseBare(text);
}

IpAddress FromSockaddr(const void* sockaddr) {
    IpAddress address;
    if (sockaddr == nullptr) {
        return address;
    }
    sa_family_t family{};
    // Copied out with memcpy because the untyped pointer promises neither alignment nor the actual
    // type. It must point to a complete structure of the family it names.
    std::memcpy(&family, sockaddr, sizeof family);
    if (family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, sockaddr, sizeof v4);
        std::ranges::copy(kMappedPrefix, address.bytes.begin());
        std::memcpy(address.bytes.data() + 12, &v4.sin_addr, 4);
        address.valid = true;
    } else if (family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, sockaddr, sizeof v6);
        std::memcpy(address.bytes.data(), &v6.sin6_addr, 16);
        address.valid = true;
    }
    return address;
}

IpAddress ListenerNetwork(const IpAddress& address) {
    IpAddress network = address;
    // Bytes 8 to 15 hold the mapped marker and all of an IPv4 address, so clearing them there
    // would turn every IPv4 client into the same one.
    if (!address.is_v4()) {
        std::fill(network.bytes.begin() + 8, network.bytes.end(), std::uint8_t{0});
    }
    return network;
}

std::expected<TrustedProxies, std::string> TrustedProxies::Parse(std::string_view text) {
    TrustedProxies trusted;
    constexpr std::string_view kSeparators = ", \t\n";
    std::size_t at = 0;
    // Runs of separators count as one, and empty text gives an empty list, which trusts nobody.
    // After the last entry `at` becomes npos, and the next search ends the loop.
    while ((at = text.find_first_not_of(kSeparators, at)) != std::string_view::npos) {
        std::size_t end = text.find_first_of(kSeparators, at);
        const std::string_view entry = text.substr(at, end - at);
        std::optional<Cidr> range = parseCidr(entry);
        if (!range) {
            // One bad entry rejects the whole list, and the message quotes it.
            return std::unexpected("not an address or CIDR: \"" + std::string(entry) + "\"");
        }
        trusted.ranges_.push_back(*range);
        at = end;
    }
    return trusted;
}

bool TrustedProxies::Contains(const IpAddress& address) const {
    return address.valid &&
           std::ranges::any_of(ranges_, [&](const Cidr& range) { return inRange(address, range); });
}

IpAddress ClientAddress(const IpAddress& peer,
                        std::string_view forwarded_for,
                        const TrustedProxies& trusted) {
    // A peer outside the list could write anything into the header, so its own address is the
    // answer.
    if (!trusted.Contains(peer)) {
        return peer;
    }
    IpAddress nearest = peer;
    // Walks from the right, where the nearest proxy adds its hop. With "A, B, C", where C is
    // trusted and B is not, the answer is B and A is never read.
    while (!forwarded_for.empty()) {
        const auto comma = forwarded_for.rfind(',');
        const std::string_view hop =
            comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
        forwarded_for =
            comma == std::string_view::npos ? std::string_view{} : forwarded_for.substr(0, comma);
        // Empty items, as in "A,,B", are passed over and do not end the walk.
        if (trimmed(hop).empty()) {
            continue;
        }
        std::optional<IpAddress> address = ParseIpAddress(hop);
        if (!address) {
            // Nothing to the left of an unreadable hop is used; the last trusted address stands in
            // for the client.
            return nearest;
        }
        if (!trusted.Contains(*address)) {
            return *address;
        }
        nearest = *address;
    }
    // Every hop read was trusted, so this is the leftmost one, or the peer if there were none.
    return nearest;
}

// The hops the nearest front added are at the end of the last field, and a
// client's own fields come before it.
std::string_view LastForwardedFor(const http::Request& r) {
    std::string_view last;
    // Later fields overwrite earlier ones. Without such a field the result is empty, and
    // ClientAddress returns the peer.
    for (const auto& [name, value] : r.headers.fields()) {
        if (http::EqualsIgnoreCase(name, "X-Forwarded-For")) {
            last = value;
        }
    }
    return last;
}

} // namespace handler::stats
