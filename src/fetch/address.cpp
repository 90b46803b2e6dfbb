/*
 * Sorts socket addresses into the classes an outbound connection is refused for. A sockaddr goes
 * by its family to the IPv4 table or the IPv6 prefix tests, and IPv6 forms that carry an IPv4
 * address are unpacked and looked up in that same table. Address text is first parsed into a
 * sockaddr and then takes the same path. An empty result means that no class matched.
 */
#include "fetch/address.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fetch {

namespace {

// The network is in host byte order with its host bits zero; otherwise the masked comparison in
// v4Class could never match.
struct V4Block {
    std::uint32_t network;
    int prefix;
    std::string_view kind;
};

// Blocks no public server lives in. Shared address space (100.64/10) sits
// behind carrier NAT, which is a private network as far as we can tell.
constexpr std::array<V4Block, 12> kV4Blocks{{
    {0x00000000, 32, "unspecified"},
    {0x00000000, 8, "reserved"},
    {0x0A000000, 8, "private"},
    {0x64400000, 10, "private"},
    {0x7F000000, 8, "loopback"},
    {0xA9FE0000, 16, "link-local"},
    {0xAC100000, 12, "private"},
    {0xC0000000, 24, "reserved"},
    {0xC0A80000, 16, "private"},
    {0xC6120000, 15, "reserved"},
    {0xE0000000, 4, "multicast"},
    {0xF0000000, 4, "reserved"},
}};

std::string_view v4Class(std::uint32_t host_order) {
    for (const V4Block& block : kV4Blocks) {
        const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - block.prefix);
        if ((host_order & mask) == block.network) {
            return block.kind;
        }
    }
    return {};
}

std::string_view v6Class(const in6_addr& address) {
    const std::uint8_t* b = address.s6_addr;
    static constexpr std::uint8_t kZero[16] = {};
    if (std::memcmp(b, kZero, 16) == 0) {
        return "unspecified";
    }
    if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) {
        return "loopback";
    }
    // ::ffff:a.b.c.d and the older ::a.b.c.d carry an IPv4 address.
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0) {
        const std::uint32_t v4 = std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                                 std::uint32_t{b[14]} << 8 | b[15];
        return v4Class(v4);
    }
    if ((b[0] & 0xfe) == 0xfc) {
        return "private"; // fc00::/7, unique local
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) {
        return "link-local"; // fe80::/10
    }
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) {
        return "private"; // fec0::/10, the old site-local
    }
    if (b[0] == 0xff) {
        return "multicast";
    }
    // 64:ff9b::/96 translates to IPv4: judge what it carries.
    static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, kNat64, 12) == 0) {
        const std::uint32_t v4 = std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                                 std::uint32_t{b[14]} << 8 | b[15];
        return v4Class(v4);
    }
    // 2001:db8::/32 is for documentation only.
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) {
        return "reserved";
    }
    return {};
}

} // namespace

// The storage behind the pointer must be as large as its family's own struct, since that many
// bytes are copied.
std::string_view RefusedClass(const sockaddr* address) {
    if (address == nullptr) {
        return "unreadable";
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        return v4Class(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        return v6Class(v6.sin6_addr);
    }
    // Unix sockets and the rest are never a podcast host.
    return "unreadable";
}

std::string_view RefusedClassOf(std::string_view address_text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address_text);
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        // inet_pton fills in only the address; RefusedClass chooses by the family.
        v4.sin_family = AF_INET;
        return RefusedClass(reinterpret_cast<const sockaddr*>(&v4));
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return RefusedClass(reinterpret_cast<const sockaddr*>(&v6));
    }
    return "unreadable";
}

std::string AddressText(const sockaddr* address) {
    // Large enough for either family, and zeroed so that other families give "". The client
    // compares this text with its listed test addresses, so those must be spelled as inet_ntop
    // writes them.
    char text[INET6_ADDRSTRLEN] = {};
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

} // namespace fetch
