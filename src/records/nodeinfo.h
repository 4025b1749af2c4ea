// The node info update: the node's external ports and addresses, bound to the pass context.
#pragma once

#include <cstdint>
#include <string>

namespace monitor::records {

struct NodeInfo {
  std::string ssh_port;
  std::string peer_id;
  std::string ip;
  std::string swarm_port;
  std::string api_port;
  std::string gateway_port;
  std::string address1;
  std::string address2;
  std::string router_ip;
  std::int64_t Flag = 0;
};

// The port body (Flag 1), the two- or one-address body, or the empty body.
std::string NodeInfoBody(const NodeInfo& info);

// Copies its arguments and sends from a background task of its own, bound to the ctx that is
// current when that task builds the request.
void Update_NodeInfo(std::string ssh_port, std::string peer_id, std::string ip, std::string swarm_port,
                     std::string api_port, std::string gateway_port, std::string address1,
                     std::string address2, std::string router_ip, std::int64_t Flag);

}  // namespace monitor::records
