// A network namespace of this thread's own (the threads it starts follow) with loopback up and
// IPv6 addresses on it, for tests of what the agent does over IPv6 with a router that checks
// who asks. Needs root (or CAP_SYS_ADMIN) and the ip command.
#pragma once

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "support/loopback.h"

namespace monitor::testing {

// The kernel's IPv6 routes (/proc/net/ipv6_route) with one default route, via 2001:db8:1::1
// (the router of these tests) on lo.
inline constexpr char kDefaultRouteVia2001Db8_1_1[] =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "20010db8000100000000000000000001 00000400 00000001 00000000 00000003       lo\n";

// Empty on success, else why not.
inline std::string OwnNetworkWithIpv6(std::initializer_list<const char*> addresses) {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  if (!LoopbackUp()) return "cannot bring loopback up";
  for (const char* address : addresses) {
    const std::string command = std::string("ip -6 addr add ") + address + "/128 dev lo nodad 2>/dev/null";
    if (std::system(command.c_str()) != 0)
      return std::string("cannot add ") + address + " (no ip, or no IPv6)";
  }
  return {};
}

}  // namespace monitor::testing
