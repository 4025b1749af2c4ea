// What an external address says about the way to the internet, read without any I/O.
#pragma once

#include <string_view>

namespace monitor::nat {

enum class Reach {
  kPublic,     // reachable from the internet (the documentation ranges count as public)
  kBehindNat,  // private, shared (carrier NAT), link-local, loopback or unspecified: another
               // NAT stands between this router and the internet
  kNone,       // no address, or none that can be read
};

Reach ReachOf(std::string_view address);

// The kind of address, for people: "public", "private" (RFC 1918, IPv6 unique local),
// "shared" (carrier-grade NAT, RFC 6598), "link-local", "loopback", "unspecified" (or "this
// network"); "none" for no address or one that cannot be read. All but "public" and "none"
// are Reach::kBehindNat.
std::string_view KindOf(std::string_view address);

}  // namespace monitor::nat
