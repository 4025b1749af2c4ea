// A look at the gateways of the LAN for people (the agent's `router` command): the very
// search DiscoverGateway makes, with everything it weighed and left out, and nothing asked of
// the router beyond it (no mapping is made or deleted; over PCP the search's address request
// is its one MAP of lifetime 0, for a port of this device nothing holds). Ends within
// Options::discovery, as the search does; nothing of it (thread, socket) outlives the call.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nat/choice.h"
#include "nat/nat.h"

namespace monitor::nat {

// A host whose answer a search left out, and why: the reason as the line "router: ignored
// HOST: REASON" writes it.
struct IgnoredHost {
  std::string host;
  std::string reason;
  bool operator==(const IgnoredHost&) const = default;
};

// One gateway that answered at the trusted address.
struct SurveyedGateway {
  std::string protocol;  // "UPnP IGD v2", "UPnP IGD v1", "PCP" or "NAT-PMP"
  Standing standing;
};

struct SurveyReport {
  std::optional<std::string> gateway;     // the only address whose answers count (none: no default route)
  std::vector<SurveyedGateway> gateways;  // best first: the first is the one DiscoverGateway takes
  // Why the first won over the second (meaningless with fewer than two).
  Fact reason = Fact::kTieBreak;
  // The searches that found nothing at the gateway: their names ("UPnP", "NAT-PMP") and errors.
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<IgnoredHost> ignored;  // in the order the search met them, each host and reason once
};

SurveyReport Survey(const Options& options);

}  // namespace monitor::nat
