// The device's own IPv6 addresses as the kernel lists them (/proc/net/if_inet6, whose lines
// carry each address's flags), and the choice of the one that a pinhole on the router opens
// to. Reading the kernel's list rather than a command's text: the flags that tell a
// temporary, deprecated or tentative address are not in any stable command output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor::nat {

using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The kernel's address flags (IFA_F_*, linux/if_addr.h) that the list shows in its low byte.
inline constexpr unsigned kIfaTemporary = 0x01;
inline constexpr unsigned kIfaDadFailed = 0x08;
inline constexpr unsigned kIfaDeprecated = 0x20;
inline constexpr unsigned kIfaTentative = 0x40;

struct Ipv6Entry {
  Ipv6Bytes address{};
  unsigned prefix_length = 0;
  unsigned flags = 0;
  std::string interface;
};

// The lines of /proc/net/if_inet6 ("ADDR32HEX IFINDEX PREFIX SCOPE FLAGS NAME", numbers in
// hexadecimal); a line that is not of that form is passed over.
std::vector<Ipv6Entry> ParseIfInet6(std::string_view text);

// The kernel's list of this network namespace's IPv6 addresses; empty when it cannot be read
// (no IPv6 in the kernel). path is for tests.
std::vector<Ipv6Entry> ReadIfInet6(const char* path = "/proc/net/if_inet6");

// True for an address that the internet can send to: not unspecified, loopback, IPv4-mapped
// or -compatible, link-local, site-local, unique local (fc00::/7) or multicast. The
// documentation range (2001:db8::/32) counts as global, as the tests use it.
bool IsGlobalIpv6(const Ipv6Bytes& address);

// The address a pinhole opens to: a global one that is usable now (not tentative, DAD-failed
// or deprecated), a stable one before a temporary one (temporary addresses are replaced
// within hours and the peers learn the stable one), then the lowest address, so the same list
// gives the same choice every time. None when the device has no such address.
std::optional<Ipv6Entry> ChooseGlobalIpv6(const std::vector<Ipv6Entry>& entries);

// The next hop of the default IPv6 route and the interface it leaves by: where the router
// is reached over IPv6 (often at a link-local address, fe80::/10, whose interface is then
// part of its address).
struct Ipv6Route {
  Ipv6Bytes gateway{};
  std::string interface;
  unsigned metric = 0;
};

// The default route with a gateway and the lowest metric among the lines of
// /proc/net/ipv6_route ("DEST PLEN SRC PLEN NEXTHOP METRIC REFCNT USE FLAGS NAME", hexadecimal);
// none when the table has none (only the kernel's unreachable one, say).
std::optional<Ipv6Route> ParseDefaultIpv6Route(std::string_view text);
// The same read from the kernel's table; path is for tests.
std::optional<Ipv6Route> ReadDefaultIpv6Route(const char* path = "/proc/net/ipv6_route");

// The router's address as a connection takes it: the text, and "%interface" after a
// link-local one (fe80::1%eth0).
std::string Ipv6HostOf(const Ipv6Route& route);

// The compressed lower-case text (2001:db8:1::10): the form a router compares the pinhole's
// internal client with, as a text.
std::string Ipv6Text(const Ipv6Bytes& address);

}  // namespace monitor::nat
