// The node info update: the node's external ports and addresses, bound to the pass context.
#pragma once

#include <cstdint>
#include <string>

#include "state/records.h"

namespace monitor::records {

// Every field has its initialiser, so a record names only the fields it fills.
struct NodeInfo {
  NodePorts ports{};
  std::string peer_id{};
  std::string ip{};
  std::string address1{};
  std::string address2{};
  std::string router_ip{};
  std::int64_t Flag = 0;
};

// The port body (Flag 1), the two- or one-address body, or the empty body.
std::string NodeInfoBody(const NodeInfo& info);

// Sends info from a background task of its own, bound to the ctx that is current when that
// task builds the request.
void Update_NodeInfo(NodeInfo info);

}  // namespace monitor::records
