#include "nat/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace monitor::nat {
namespace {

struct Range {
  std::uint32_t base;
  int bits;
};

// IPv4 addresses that cannot be reached from the internet as they are.
constexpr Range kBehindNatV4[] = {
    {0x00000000, 8},   // 0.0.0.0/8, "this network" (0.0.0.0 among them)
    {0x0a000000, 8},   // 10/8 (RFC 1918)
    {0x64400000, 10},  // 100.64/10, shared by carrier-grade NAT (RFC 6598)
    {0x7f000000, 8},   // 127/8 loopback
    {0xa9fe0000, 16},  // 169.254/16 link-local
    {0xac100000, 12},  // 172.16/12 (RFC 1918)
    {0xc0a80000, 16},  // 192.168/16 (RFC 1918)
};

bool In(std::uint32_t address, const Range& range) {
  std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
  return (address & mask) == range.base;
}

}  // namespace

Reach ReachOf(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const std::uint32_t host = ntohl(v4.s_addr);
    for (const Range& range : kBehindNatV4)
      if (In(host, range)) return Reach::kBehindNat;
    return Reach::kPublic;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const std::uint8_t first = v6.s6_addr[0], second = v6.s6_addr[1];
    if (IN6_IS_ADDR_UNSPECIFIED(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return Reach::kBehindNat;
    if (first == 0xfe && (second & 0xc0) == 0x80) return Reach::kBehindNat;  // fe80::/10 link-local
    if ((first & 0xfe) == 0xfc) return Reach::kBehindNat;                    // fc00::/7 unique local
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char mapped[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v6.s6_addr[12], mapped, sizeof mapped);
      return ReachOf(mapped);
    }
    return Reach::kPublic;
  }
  return Reach::kNone;
}

}  // namespace monitor::nat
