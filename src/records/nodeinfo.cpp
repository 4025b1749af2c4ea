// The node info update: one of three fixed texts with the values put in unescaped, or an empty
// body, sent within the pass context that is current when the sender's task runs.
#include "records/nodeinfo.h"

#include <string_view>
#include <utility>

#include "platform/background.h"
#include "state/state.h"
#include "wire/light_requests.h"
#include "wire/request.h"

namespace monitor::records {
namespace {

// The port body.
constexpr std::string_view kPortSsh = "{\n\t\"ssh_port\": \"";
constexpr std::string_view kPortPeer = "\",\n\t\"peer_id\": \"";
constexpr std::string_view kPortIp = "\",\n\t\"ip\": \"";
constexpr std::string_view kPortSwarm = "\",\n\t\"swarm_port\":\"";
constexpr std::string_view kPortApi = "\",\n\t\"api_port\":\"";
constexpr std::string_view kPortGateway = "\",\n\t\"gateway_port\":\"";
constexpr std::string_view kPortEnd = "\",\n\t\"flag\":1\n}";

// The address bodies.
constexpr std::string_view kAddrSsh = "{\n\t\"ssh_port\": \"";
constexpr std::string_view kAddrSwarm = "\",\n\t\"swarm_port\":\"";
constexpr std::string_view kAddrApi = "\",\n\t\"api_port\":\"";
constexpr std::string_view kAddrRouter = "\",\n\t\"router_ip\": \"";
constexpr std::string_view kAddrList = "\",\n\t\"address\":[\n\t\t    \"";
constexpr std::string_view kAddrSecond = "\",\n\t\t    \"";
constexpr std::string_view kAddrPeer = "\"\n\t\t],\n\t\"peer_id\":\"";
constexpr std::string_view kAddrEnd = "\"\n}";

void Put(std::string& out, std::string_view fixed, std::string_view value) {
  out.append(fixed);
  out.append(value);
}

}  // namespace

std::string NodeInfoBody(const NodeInfo& n) {
  std::string out;
  if (n.Flag == 1) {
    Put(out, kPortSsh, n.ports.ssh_port);
    Put(out, kPortPeer, n.peer_id);
    Put(out, kPortIp, n.ip);
    Put(out, kPortSwarm, n.ports.swarm_port);
    Put(out, kPortApi, n.ports.api_port);
    Put(out, kPortGateway, n.ports.gateway_port);
    out.append(kPortEnd);
    return out;
  }
  if (n.address1.empty()) return out;
  Put(out, kAddrSsh, n.ports.ssh_port);
  Put(out, kAddrSwarm, n.ports.swarm_port);
  Put(out, kAddrApi, n.ports.api_port);
  Put(out, kAddrRouter, n.router_ip);
  Put(out, kAddrList, n.address1);
  if (!n.address2.empty()) Put(out, kAddrSecond, n.address2);
  Put(out, kAddrPeer, n.peer_id);
  out.append(kAddrEnd);
  return out;
}

void Update_NodeInfo(NodeInfo info) {
  platform::Go([info = std::move(info)] {
    std::string body = NodeInfoBody(info);
    // Read once, after the body: the pass that is running now bounds this update.
    platform::ContextPtr pass = ctx.Get();
    if (!pass) {
      wire::SetNetworkLight(1);
      wire::SetSystemLight(0, 2);
      return;
    }
    wire::Send(wire::Endpoint::NodeInfoUpdate, "", std::move(body), *pass);
  });
}

}  // namespace monitor::records
