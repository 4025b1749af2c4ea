// The port mapping manager: keeps 4001, 5001 and 2222 mapped on the router.
#pragma once

namespace monitor::reach {

// Finds the gateway once (kept in Nats), reads the external address, maps the three ports
// with five tries each, and reports the outcome. True only when all three were mapped.
bool RetryAddPortMapping();

}  // namespace monitor::reach
