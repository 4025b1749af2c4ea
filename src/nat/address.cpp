#include "nat/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace monitor::nat {
namespace {

constexpr std::string_view kPublic = "public", kPrivate = "private", kShared = "shared",
                           kLinkLocal = "link-local", kLoopback = "loopback", kUnspecified = "unspecified",
                           kNoAddress = "none";

struct Range {
  std::uint32_t base;
  int bits;
  std::string_view kind;
};

// IPv4 addresses that cannot be reached from the internet as they are.
constexpr Range kBehindNatV4[] = {
    {0x00000000, 8, kUnspecified},  // 0.0.0.0/8, "this network" (0.0.0.0 among them)
    {0x0a000000, 8, kPrivate},      // 10/8 (RFC 1918)
    {0x64400000, 10, kShared},      // 100.64/10, shared by carrier-grade NAT (RFC 6598)
    {0x7f000000, 8, kLoopback},     // 127/8 loopback
    {0xa9fe0000, 16, kLinkLocal},   // 169.254/16 link-local
    {0xac100000, 12, kPrivate},     // 172.16/12 (RFC 1918)
    {0xc0a80000, 16, kPrivate},     // 192.168/16 (RFC 1918)
};

bool In(std::uint32_t address, const Range& range) {
  std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - range.bits);
  return (address & mask) == range.base;
}

}  // namespace

std::string_view KindOf(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const std::uint32_t host = ntohl(v4.s_addr);
    for (const Range& range : kBehindNatV4)
      if (In(host, range)) return range.kind;
    return kPublic;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const std::uint8_t first = v6.s6_addr[0], second = v6.s6_addr[1];
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return kUnspecified;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return kLoopback;
    if (first == 0xfe && (second & 0xc0) == 0x80) return kLinkLocal;  // fe80::/10
    if ((first & 0xfe) == 0xfc) return kPrivate;                      // fc00::/7 unique local
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char mapped[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &v6.s6_addr[12], mapped, sizeof mapped);
      return KindOf(mapped);
    }
    return kPublic;
  }
  return kNoAddress;
}

Reach ReachOf(std::string_view address) {
  const std::string_view kind = KindOf(address);
  if (kind == kPublic) return Reach::kPublic;
  if (kind == kNoAddress) return Reach::kNone;
  return Reach::kBehindNat;
}

}  // namespace monitor::nat
