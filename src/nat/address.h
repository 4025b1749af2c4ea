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

}  // namespace monitor::nat
