#include "reach/portmap.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "nat/nat.h"
#include "platform/context.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/text.h"
#include "probes/ipfs.h"
#include "probes/system.h"
#include "records/devops.h"
#include "records/nodeinfo.h"
#include "state/options.h"
#include "state/ports.h"
#include "state/settings.h"
#include "state/state.h"
#include "state/status.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::reach {
namespace {

constexpr const char* kBanner =
    "********************************RetryAddPortMapping*****************************\n";
constexpr const char* kNoGatewayName = "init UPNP";
constexpr const char* kNoGatewayMessage = "Unexpected set up error: 设备不支持";
constexpr const char* kNoGatewayType = "upnp is not support==>";
constexpr const char* kNoGatewayLine = "upnp is not support==> ";
constexpr const char* kNoAddressLine = "Nats 得到外部地址失败==> ";
constexpr const char* kNoAddressName = "得到外部地址失败：";
constexpr const char* kFailedMessage = "Unexpected error: swarm_port:==>";
constexpr const char* kSummarySwarm = "swarm_port----->>> ";
constexpr const char* kSummaryApi = " api_port------>>> ";

struct Outcome {
  bool mapped = false;
  std::int64_t port = 0;  // of the last try
  std::string error;      // of the last try
};

// Up to mapping_tries tries (five), a pause after each failed one, the last too.
template <class AfterTry>
Outcome MapWithRetries(nat::Gateway& gateway, std::uint16_t internal_port, const std::string& serial,
                       AfterTry after_try) {
  Outcome outcome;
  for (int attempt = 1; attempt <= timing.mapping_tries; ++attempt) {
    platform::Result<std::int64_t> result =
        nat::AddPortMapping(gateway, kPortProtocol, internal_port, serial, timing.mapping_lease);
    outcome.port = result.value;
    after_try(outcome.port);
    if (result.ok()) {
      outcome.mapped = true;
      return outcome;
    }
    outcome.error = *result.error;
    platform::progress::Sleep(platform::DeadlineIn(timing.mapping_retry));
  }
  return outcome;
}

// The row's port texts after a mapping to port, kept in the agent state.
void StorePortTexts(std::int64_t port, const AgentPort& row) {
  const bool has_reported = row.reported != PortText::kNone;
  const PortTexts texts = UpdatePortTexts(
      port, {PortTextOf(row.plain), has_reported ? std::optional(PortTextOf(row.reported)) : std::nullopt});
  SetPortText(row.plain, texts.plain);
  if (has_reported) SetPortText(row.reported, *texts.reported);
}

// What the node info update reports for a mapped row: its reported text, or else the port the
// router gave.
std::string ReportedPort(const AgentPort& row, std::int64_t port) {
  return row.reported != PortText::kNone ? PortTextOf(row.reported) : std::to_string(port);
}

// Maps one port as planned; its external port, or none after the alarm was sent. The alarm
// names swarm_port, or the port of the last try while the swarm port itself is failing.
std::optional<std::int64_t> MapPort(nat::Gateway& gateway, const AgentPort& plan, const std::string& serial,
                                    std::optional<std::int64_t> swarm_port) {
  Outcome outcome = MapWithRetries(gateway, plan.number, serial, [&plan](std::int64_t port) {
    if (plan.try_line != nullptr) platform::log::Err(plan.try_line + std::to_string(port) + "\n");
  });
  status::PortMapped(plan.number, outcome.port,
                     outcome.mapped ? std::nullopt : std::optional<std::string>(outcome.error));
  if (!outcome.mapped) {
    wire::Report(plan.failed_name,
                 kFailedMessage + std::to_string(swarm_port.value_or(outcome.port)) + outcome.error, serial,
                 outcome.error);
    return std::nullopt;
  }
  StorePortTexts(outcome.port, plan);
  platform::log::Err(plan.done_line + ReportedPort(plan, outcome.port) + "\n");
  return outcome.port;
}

// The swarm port over IPv6, beside its IPv4 mapping (and also when that failed: behind a
// carrier-grade NAT the pinhole is what reaches the device).
void KeepPinhole(nat::Gateway& gateway) {
  nat::KeepPinhole(gateway, settings.ipv6_address_list, timing.mapping_lease);
}

}  // namespace

PortTexts UpdatePortTexts(std::int64_t port, PortTexts texts) {
  if (port == 0) return texts;
  texts.plain = std::to_string(port);
  if (texts.reported) texts.reported = texts.plain;
  return texts;
}

bool RetryAddPortMapping() {
  platform::log::Err(kBanner);
  const std::string serial = DeviceSerNum();
  const std::string ipfs_id = platform::CleanText(probes::GetIpfsId(serial));
  DevOps devops;

  std::shared_ptr<nat::Gateway> gateway = Nats.Get();
  if (!gateway) {
    platform::Result<std::shared_ptr<nat::Gateway>> found = nat::DiscoverGateway(NatOptions());
    Nats.Set(found.value);
    gateway = found.value;
    status::GatewaySearched(gateway ? nat::Describe(*gateway) : std::string(), found.error);
    if (!gateway) {
      const std::string error = found.error.value_or("");
      wire::SetSystemLight(0, 2);
      wire::Report(kNoGatewayName, kNoGatewayMessage, serial, kNoGatewayType + error);
      platform::log::Err(kNoGatewayLine + error + "\n");
      return false;
    }
  }

  platform::Result<std::string> address = nat::GetExternalAddress(*gateway);
  status::ExternalAddressRead(address.value, address.error);
  if (!address.ok()) {
    const std::string& error = *address.error;
    wire::SetNetworkLight(1);
    wire::SetSystemLight(0, 2);
    platform::log::Err(kNoAddressLine + error + "\n");
    wire::Report(kNoAddressName, error, serial, error);
    return false;
  }
  const std::string ip = address.value;

  // In the table's mapping order; a failure stops the rest. The alarms of all of them carry
  // the swarm port, which is mapped first.
  static_assert(PlanIndex(kSwarmPort) == 0);
  std::array<std::int64_t, kMappedPortCount> ports{};
  for (std::size_t i = 0; i < kMappingPlan.size(); ++i) {
    std::optional<std::int64_t> port = MapPort(*gateway, kAgentPorts[kMappingPlan[i]], serial,
                                               i == 0 ? std::nullopt : std::optional(ports[0]));
    if (!port) {
      KeepPinhole(*gateway);
      return false;
    }
    ports[i] = *port;
  }
  KeepPinhole(*gateway);
  const std::int64_t swarm_port = ports[PlanIndex(kSwarmPort)];
  const std::int64_t api_port = ports[PlanIndex(kApiPort)];
  const std::int64_t ssh_port = ports[PlanIndex(kSshPort)];

  devops.SshPort = ssh_port;
  devops.Execute = 0;
  devops.ForceExecute = 1;
  devops.CpuTemperatureList = probes::GetCPUTempera(serial);
  devops.HdiskTemperatureList = probes::GetHARDTempera(serial);
  devops.BoardTemperatureList = probes::GetBoardTempera(serial);
  auto [current, backup] = probes::GetSystemVersion(serial);
  devops.SystemVersion.CurrentVersion = current;
  devops.SystemVersion.BackupVersion = backup;
  records::UpdateDevOps(serial, devops);

  platform::log::Err(kSummarySwarm + std::to_string(swarm_port) + kSummaryApi + std::to_string(api_port) +
                     "\n");

  // The rows never mapped report nothing.
  NodePorts reported;
  for (std::size_t i = 0; i < kMappingPlan.size(); ++i) {
    const AgentPort& row = kAgentPorts[kMappingPlan[i]];
    reported.*row.node_field = ReportedPort(row, ports[i]);
  }
  records::Update_NodeInfo({.ports = std::move(reported), .peer_id = ipfs_id, .ip = ip, .Flag = 1});
  return true;
}

}  // namespace monitor::reach
