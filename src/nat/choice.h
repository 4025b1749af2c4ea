// The choice among the gateways a search found, read without any I/O: the same candidates
// give the same choice whatever order their answers came in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace monitor::nat {

// The protocols' order where the facts below tell two gateways apart no further (lower
// first): IGD v2 before v1, PCP before NAT-PMP at the same gateway, and UPnP before both.
inline constexpr int kRankUpnpV2 = 0;
inline constexpr int kRankUpnpV1 = 1;
inline constexpr int kRankPcp = 2;  // the slot of the PCP back-end
inline constexpr int kRankNatpmp = 3;

// What is weighed of one gateway.
struct Standing {
  std::string gateway;     // the router's address on the LAN, as text
  bool connected = false;  // it calls its WAN connection up (UPnP GetStatusInfo; NAT-PMP: it answered)
  std::string external;    // its external address as read; empty: none
  int rank = 0;            // one of the kRank values above
  std::string name;        // what it is (Describe): the last tie-break
};

// Whether a is to be taken over b, in this order: at the default route's gateway;
// connected; external address public, then behind another NAT, then none; the lower rank;
// then the lower gateway address and name as texts.
bool Better(const Standing& a, const Standing& b, std::string_view default_gateway);

// The first of Better's facts that tells a and b apart; kTieBreak also when none does.
enum class Fact { kDefaultRoute, kConnected, kExternalAddress, kProtocol, kTieBreak };
Fact Decisive(const Standing& a, const Standing& b, std::string_view default_gateway);

// The default route's gateway in the text of /proc/net/route (the first default route of
// the table that goes through a gateway), dotted IPv4; none when there is no such route.
std::optional<std::string> DefaultGatewayIn(std::string_view route_table);
// The same, read from this system's table.
std::optional<std::string> DefaultGateway();

}  // namespace monitor::nat
