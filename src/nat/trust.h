// Who may answer the agent on the LAN: only the gateway its traffic leaves through, and of
// that one only what stays on it. Any other host that answers a search is ignored, so that a
// LAN host can at most answer the agent, never make it talk to anything else. Not for use
// outside src/nat/.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nat/nat.h"
#include "nat/survey.h"

namespace monitor::nat::detail {

// The gateway's IPv4 address: the NAT-PMP gateway the settings name, else the host of the
// root description they name, else the default IPv4 route's; none without any.
std::optional<std::string> TrustedGateway(const Options& options);

// What one search ignored (the survey's list), each host and reason once, whatever the
// process-wide lines below have told already. Filled by the search's threads at once.
class IgnoredHosts {
 public:
  void Add(IgnoredHost ignored);
  std::vector<IgnoredHost> List() const;

 private:
  mutable std::mutex mutex_;
  std::vector<IgnoredHost> hosts_;
};

// One line on standard error the first time a host is ignored for a reason, none after
// (process-wide, for the first 64 hosts: a flood of forged senders writes no more); each is
// also added to into, when given.
// An answer from host, which is not gateway (none: the device has no default route).
void TellNotTheGateway(const std::string& host, const std::optional<std::string>& gateway,
                       IgnoredHosts* into);
// host's description names url (what: "control URL", ...) on another host or port.
void TellStrayUrl(const std::string& host, const char* what, const std::string& url, IgnoredHosts* into);

}  // namespace monitor::nat::detail
