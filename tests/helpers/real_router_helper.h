// What the real-router test and its helper program both know: the addresses of the
// namespaces and the helper's line prefix.
#pragma once

#include <chrono>

namespace monitor::real_router {

constexpr char kSerial[] = "K7MREALROUTER01";
constexpr char kLanAddress[] = "203.0.113.10";
constexpr char kRouterLan[] = "203.0.113.1";
constexpr char kRouterWan[] = "198.51.100.1";
constexpr char kStunAddress[] = "198.51.100.2";
// IPv6: the same hosts with global addresses of their own (no NAT), the router forwarding.
constexpr char kLanAddress6[] = "2001:db8:1::10";
constexpr char kRouterLan6[] = "2001:db8:1::1";
constexpr char kRouterWan6[] = "2001:db8:2::1";
constexpr char kWanAddress6[] = "2001:db8:2::2";
// A carrier-grade NAT's address (RFC 6598) as the router's external one: its IPv4 mappings
// reach nobody from the internet.
constexpr char kSharedAddress[] = "100.64.0.1";
constexpr char kSay[] = "lan: ";
// The lease of the lan-kept helper's mappings: short, so that the test outlives it thrice.
constexpr std::chrono::seconds kShortLease{6};
// The lan-pinhole-kept helper's pinhole lease: renewed every 7 s, so that after the agent's
// exit its own lease would keep it 14 s more at least.
constexpr std::chrono::seconds kPinholeLease{21};

}  // namespace monitor::real_router
