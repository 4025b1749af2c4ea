// The status update's check of the router's external address against the addresses the
// server holds: a verdict from what the task has read, which the task then carries out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/nodeinfo.h"

namespace monitor::tasks {

struct AddressFacts {
  std::int64_t count = 0;            // IP_COUNT
  std::vector<std::string> address;  // Address
  std::string router_ip;             // empty: no gateway, or its address could not be read
  std::int64_t one_times = 0;        // One_Times
  // The rest of the node info update: the ports as their plain texts give them, and the node.
  NodePorts ports;
  std::string peer_id;
};

struct AddressAlarm {
  const char* name;
  const char* message;
  const char* type;
};

struct AddressVerdict {
  std::vector<AddressAlarm> alarms;                 // to raise, in this order
  bool system_light = false;                        // SetSystemLight(0, 2)
  bool port_mapping = false;                        // Flag_port_mapping to be set
  std::optional<std::vector<std::string>> address;  // the new Address, when it is rewritten
  bool count_update = false;                        // One_Times to go up by one
  std::optional<records::NodeInfo> update;          // the node info update to send
};

AddressVerdict CheckAddresses(const AddressFacts& facts);

}  // namespace monitor::tasks
