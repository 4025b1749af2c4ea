// IPv6 pinholes on the router, written and read without any I/O: the UPnP IGD v2
// WANIPv6FirewallControl:1 actions (GetFirewallStatus, AddPinhole, UpdatePinhole,
// DeletePinhole) and their answers, and the PCP MAP that opens the same pinhole.
//
// Only the IPFS swarm port is ever opened over IPv6: the device's own firewall rules for its
// allow-list are IPv4 rules, so a pinhole for the API or SSH port would let the whole IPv6
// internet past them. Hence no request here takes a port: each names kPinholePort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nat/ipv6_address.h"
#include "nat/parse.h"
#include "nat/pcp_codec.h"

namespace monitor::nat::parse {

inline constexpr std::uint16_t kPinholePort = 4001;  // TCP, the IPFS swarm port
inline constexpr char kFirewallServiceType[] = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
// The lease the IGD allows (1 s to a day); a request's lease is held within it.
inline constexpr std::uint32_t kPinholeLeaseMin = 1;
inline constexpr std::uint32_t kPinholeLeaseMax = 86400;

// A root description's IPv6 firewall service, its URLs made absolute (parse.h); none when the
// description offers none.
std::optional<Service> ParseFirewallService(std::string_view xml, const std::string& description_url);

// The SOAPAction header's value for action of the firewall service (quotes included).
std::string PinholeSoapAction(std::string_view action);

std::string GetFirewallStatusBody();
// TCP kPinholePort from any remote host and port to client, for lease seconds (held within
// the IGD's range: a lease of 0 would mean "for ever" on some routers).
std::string AddPinholeBody(const Ipv6Bytes& client, std::uint32_t lease);
std::string UpdatePinholeBody(std::uint32_t unique_id, std::uint32_t lease);
std::string DeletePinholeBody(std::uint32_t unique_id);

// What an answer of the firewall service means to the client.
enum class PinholeVerdict {
  kDone,            // the action was carried out
  kFirewallClosed,  // 702 FirewallDisabled, 703 InboundPinholeNotAllowed, or a status that says so
  kNotAuthorized,   // 606: not for this client (an address that is not the request's source)
  kNoRoom,          // 701 PinholeSpaceExhausted
  kGone,            // 704 NoSuchEntry; also 402 to an update or deletion (the router daemon of
                    // the tests answers an unknown UniqueID so)
  kRefused,         // any other error the router names
  kMalformed,       // no readable answer: no code, an unusable value
};

struct PinholeReply {
  PinholeVerdict verdict = PinholeVerdict::kMalformed;
  int code = 0;                   // the router's UPnP error code; 0 when it named none
  std::uint32_t unique_id = 0;    // AddPinhole: the pinhole's id, kept for its update and deletion
  bool firewall_enabled = false;  // GetFirewallStatus
  bool inbound_allowed = false;   // GetFirewallStatus
};

// Each reads the HTTP status and body of one action's answer.
PinholeReply ReadFirewallStatus(int status, std::string_view body);
PinholeReply ReadAddPinhole(int status, std::string_view body);
PinholeReply ReadUpdatePinhole(int status, std::string_view body);
PinholeReply ReadDeletePinhole(int status, std::string_view body);

// PCP: a MAP of TCP kPinholePort for client (an IPv6 address, sent to the gateway's IPv6
// address: there PCP opens the router's IPv6 firewall rather than a NAT), asking for the same
// external port; lifetime 0 deletes it. The nonce is the pinhole's own, as for any mapping.
PcpMap PcpPinholeMap(const PcpNonce& nonce, const Ipv6Bytes& client, std::uint32_t lifetime);
// True when answer grants the pinhole map asked for: its own answer, SUCCESS, and the swarm
// port itself open at client (a firewall, not another NAT).
bool PcpPinholeGranted(const PcpAnswer& answer, const PcpMap& map);

}  // namespace monitor::nat::parse
