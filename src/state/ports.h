// The agent's TCP ports on the router, in one table: the port mapping manager maps the rows
// that have a mapping turn, in that turn's order, and the shutdown removes every row in table
// order. Adding a port is one row here (and its texts in state.h when the server is told it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/guarded.h"
#include "state/state.h"

namespace monitor {

// Every one of them is a TCP port.
inline constexpr const char* kPortProtocol = "tcp";

inline constexpr std::uint16_t kSshPort = 2222;
inline constexpr std::uint16_t kSwarmPort = 4001;
inline constexpr std::uint16_t kApiPort = 5001;
inline constexpr std::uint16_t kGatewayPort = 8080;

struct AgentPort {
  std::uint16_t number;
  const char* what;
  int map_turn;                    // place in the mapping order, from 1; 0: never mapped
  const char* failed_name;         // the alarm's name when it cannot be mapped
  const char* try_line;            // written after each try, the try's port after it; or none
  const char* done_line;           // written once mapped, the reported (or else the mapped) port after it
  Guarded<std::string>* plain;     // follows every mapped port
  Guarded<std::string>* reported;  // follows the plain text; or none
};

inline constexpr std::array<AgentPort, 4> kAgentPorts{{
    {kSshPort, "ssh", 3, "ADD ssh PortMapping ", nullptr,
     "*************ADD 2222 PortMapping sucessfully *********** 新端口号 ", &Ssh_port_str, nullptr},
    {kSwarmPort, "IPFS swarm", 1, "ADD 4001 PortMapping ", "4001-------映射------->>> ",
     "*************ADD 4001 PortMapping sucessfully *********** ", &Swarm_Port_str, &Swarm_Port_str_change},
    {kApiPort, "IPFS API", 2, "ADD 5001 PortMapping ", nullptr,
     "*************ADD 5001 PortMapping sucessfully *********** ", &Api_port_str, &Api_port_str_change},
    // Never mapped by the agent; its removal is asked all the same.
    {kGatewayPort, "IPFS gateway", 0, nullptr, nullptr, nullptr, nullptr, nullptr},
}};

inline constexpr std::size_t kMappedPortCount = [] {
  std::size_t n = 0;
  for (const AgentPort& port : kAgentPorts)
    if (port.map_turn > 0) ++n;
  return n;
}();

// The rows of the mapped ports (indexes into kAgentPorts) in their mapping order.
inline constexpr std::array<std::size_t, kMappedPortCount> kMappingPlan = [] {
  std::array<std::size_t, kMappedPortCount> plan{};
  plan.fill(kAgentPorts.size());
  for (std::size_t row = 0; row < kAgentPorts.size(); ++row)
    if (kAgentPorts[row].map_turn > 0) plan[kAgentPorts[row].map_turn - 1] = row;
  return plan;
}();
static_assert(
    [] {
      for (std::size_t row : kMappingPlan)
        if (row == kAgentPorts.size()) return false;
      return true;
    }(),
    "the mapping turns are 1 to the number of mapped ports, each once");

// The place of a mapped port in kMappingPlan.
consteval std::size_t PlanIndex(std::uint16_t number) {
  for (std::size_t i = 0; i < kMappingPlan.size(); ++i)
    if (kAgentPorts[kMappingPlan[i]].number == number) return i;
  throw "not a mapped port";  // consteval: a compile error
}

// Every row's number in table order: what the shutdown removes.
inline constexpr std::array<std::uint16_t, kAgentPorts.size()> kRemovedPorts = [] {
  std::array<std::uint16_t, kAgentPorts.size()> numbers{};
  for (std::size_t i = 0; i < kAgentPorts.size(); ++i) numbers[i] = kAgentPorts[i].number;
  return numbers;
}();

}  // namespace monitor
