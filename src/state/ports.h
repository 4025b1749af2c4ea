// The agent's TCP ports on the router, in one table: the port mapping manager maps the rows
// that have a mapping turn, in that turn's order, and the shutdown removes every row in table
// order; the node info update carries each row's port in the row's field. Adding a port is one
// row here (with its texts in state.h and its field in NodePorts when the server is told it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "state/records.h"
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
  int map_turn;                        // place in the mapping order, from 1; 0: never mapped
  const char* failed_name;             // the alarm's name when it cannot be mapped
  const char* try_line;                // written after each try, the try's port after it; or none
  const char* done_line;               // written once mapped, the reported (or else the mapped) port after it
  PortText plain;                      // follows every mapped port
  PortText reported;                   // follows the plain text; or none
  std::string NodePorts::*node_field;  // where the node info update carries the port
};

inline constexpr std::array<AgentPort, 4> kAgentPorts{{
    {kSshPort, "ssh", 3, "ADD ssh PortMapping ", nullptr,
     "*************ADD 2222 PortMapping sucessfully *********** 新端口号 ", PortText::kSsh, PortText::kNone,
     &NodePorts::ssh_port},
    {kSwarmPort, "IPFS swarm", 1, "ADD 4001 PortMapping ", "4001-------映射------->>> ",
     "*************ADD 4001 PortMapping sucessfully *********** ", PortText::kSwarm, PortText::kSwarmChange,
     &NodePorts::swarm_port},
    {kApiPort, "IPFS API", 2, "ADD 5001 PortMapping ", nullptr,
     "*************ADD 5001 PortMapping sucessfully *********** ", PortText::kApi, PortText::kApiChange,
     &NodePorts::api_port},
    // Never mapped by the agent, so never given a text; its removal is asked all the same.
    {kGatewayPort, "IPFS gateway", 0, nullptr, nullptr, nullptr, PortText::kNone, PortText::kNone,
     &NodePorts::gateway_port},
}};

static_assert(
    [] {
      for (std::size_t a = 0; a < kAgentPorts.size(); ++a) {
        if (kAgentPorts[a].node_field == nullptr) return false;
        for (std::size_t b = a + 1; b < kAgentPorts.size(); ++b)
          if (kAgentPorts[a].node_field == kAgentPorts[b].node_field) return false;
      }
      return true;
    }(),
    "each row carries its port in a field of the node info update of its own");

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

// The node's ports as the plain texts give them (empty for a row with none): what the address
// check's updates report.
inline NodePorts PlainPorts() {
  NodePorts ports;
  for (const AgentPort& port : kAgentPorts) ports.*port.node_field = PortTextOf(port.plain);
  return ports;
}

}  // namespace monitor
