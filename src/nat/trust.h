// Who may answer the agent on the LAN: only the gateway its traffic leaves through, and of
// that one only what stays on it. Any other host that answers a search is ignored, so that a
// LAN host can at most answer the agent, never make it talk to anything else. Not for use
// outside src/nat/.
#pragma once

#include <optional>
#include <string>

#include "nat/nat.h"

namespace monitor::nat::detail {

// The gateway's IPv4 address: the NAT-PMP gateway the settings name, else the host of the
// root description they name, else the default IPv4 route's; none without any.
std::optional<std::string> TrustedGateway(const Options& options);

// One line on standard error the first time a host is ignored for a reason, none after
// (process-wide, for the first 64 hosts: a flood of forged senders writes no more).
// An answer from host, which is not gateway (none: the device has no default route).
void TellNotTheGateway(const std::string& host, const std::optional<std::string>& gateway);
// host's description names url (what: "control URL", ...) on another host or port.
void TellStrayUrl(const std::string& host, const char* what, const std::string& url);

}  // namespace monitor::nat::detail
