// The port mapping manager: keeps 4001, 5001 and 2222 mapped on the router.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace monitor::reach {

// The texts of one mapped port: the plain one, and the one the node info update reports
// (none for a port that has no such text).
struct PortTexts {
  std::string plain;
  std::optional<std::string> reported;
};
// The texts after the router gave port: both follow a non-zero port; port 0 leaves them as
// they were.
PortTexts UpdatePortTexts(std::int64_t port, PortTexts texts);

// Finds the gateway once (kept in Nats), reads the external address, maps the three ports
// with five tries each, and reports the outcome. True only when all three were mapped.
bool RetryAddPortMapping();

}  // namespace monitor::reach
