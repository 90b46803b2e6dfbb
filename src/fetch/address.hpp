// Which network addresses an outbound request may reach: the server fetches
// what podcasters name, so a name that leads to the machine itself or to the
// network behind it must not become a way in.
#pragma once

#include <string>
#include <string_view>

struct sockaddr;

namespace fetch {

// The class of address an outbound connection is refused for ("loopback",
// "private", "link-local", "multicast", "unspecified", "reserved"), or ""
// when it is an ordinary public address. IPv4 addresses mapped into IPv6
// are judged as the IPv4 address they carry.
[[nodiscard]] std::string_view RefusedClass(const sockaddr* address);

// The same for an address in text ("10.1.2.3", "fc00::1"); "unreadable" when
// the text is no address.
[[nodiscard]] std::string_view RefusedClassOf(std::string_view address_text);

// "127.0.0.1" or "::1" for a socket address; "" for other families.
[[nodiscard]] std::string AddressText(const sockaddr* address);

} // namespace fetch
