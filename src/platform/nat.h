// NAT traversal: the router's gateway found by UPnP IGD (miniupnpc) or NAT-PMP (libnatpmp),
// its external address, and TCP/UDP port mappings through it. Every operation is bounded in
// time, and a Gateway may be used from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace monitor::platform::nat {

class Gateway;  // defined by the implementation; callers hold it through shared_ptr

struct Discovered {
  std::shared_ptr<Gateway> gateway;  // none on failure
  std::optional<std::string> error;
};
struct ExternalAddressResult {
  std::string address;  // a parsed IP address, as text
  std::optional<std::string> error;
};
struct MappingResult {
  std::int64_t external_port = 0;  // the port the router forwards, 0 when it reports none
  std::optional<std::string> error;
};

// Searches for a gateway (UPnP and NAT-PMP at once); ends within Timing::nat_discovery.
Discovered DiscoverGateway();
ExternalAddressResult GetExternalAddress(Gateway& gateway);
MappingResult AddPortMapping(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port,
                             const std::string& description, std::chrono::seconds lease);
// Removes the mapping this process made for protocol and internal port (when it made none,
// the mapping of the same external port, the one it would have asked for first).
std::optional<std::string> DeletePortMapping(Gateway& gateway, const std::string& protocol,
                                             std::uint16_t internal_port);

// What the gateway is, for log lines and tests: "UPnP <control URL>" or "NAT-PMP <address>".
std::string Describe(Gateway& gateway);

}  // namespace monitor::platform::nat
