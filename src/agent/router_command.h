// `velmor-monitor router`: a one-shot look at the gateways of the LAN for an operator, that
// changes nothing on the router (no mapping is made or deleted), takes no lock, runs no
// device command and sends nothing to the server.
#pragma once

#include <ostream>

namespace monitor::agent {

// Searches as the port mapping does (the same settings and time limits: at most the search's
// discovery time, 10 s) and writes to out every gateway that answered, best first, the one
// chosen and why, the searches that found nothing and the hosts that were ignored. Returns
// the exit status: 0 a gateway was chosen, 1 none.
int RunRouterCommand(std::ostream& out);

}  // namespace monitor::agent
