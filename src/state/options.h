// What the platform layer takes from the settings, built from them at each call so that a
// change of the settings (the tests make such changes) applies to the next call.
#pragma once

#include <string>

#include "nat/nat.h"

namespace monitor {

// The User-Agent header of every request the agent sends: "velmor-monitor/<version>".
std::string UserAgent();

// The gateway search's root description, NAT-PMP gateway and time limits, and the User-Agent.
nat::Options NatOptions();

}  // namespace monitor
