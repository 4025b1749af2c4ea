// The status update task: renews the port mappings, takes every reading into a new record,
// checks the router's external address against what the server holds, and sends the node
// info and facility updates.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/nat.h"
#include "platform/timetext.h"
#include "probes/ipfs.h"
#include "probes/system.h"
#include "reach/portmap.h"
#include "records/devops.h"
#include "records/nodeinfo.h"
#include "records/queries.h"
#include "state/state.h"
#include "tasks/done_guard.h"
#include "tasks/tasks.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::tasks {
namespace {

constexpr const char* kAddressChanged = "Internet address changes";

// The router's external address, or empty: with no gateway, and when it cannot be read (an
// unreadable address is no address; it must not count as a change or reach the server).
std::string RouterAddress() {
  std::shared_ptr<platform::nat::Gateway> gateway = Nats.Get();
  if (!gateway) return {};
  platform::Result<std::string> result = platform::nat::GetExternalAddress(*gateway);
  if (result.error) {
    lights::SetNetworkLight(1);
    return {};
  }
  return result.value;
}

// The router has a single external address when the server holds fewer than two distinct ones.
bool OnlyOneAddress(const std::string& routerip, const std::vector<std::string>& address) {
  if (routerip.empty()) return false;
  std::set<std::string> distinct;
  for (const auto& a : address)
    if (!a.empty()) distinct.insert(a);
  return distinct.size() < 2;
}

// The check of the router's external address against the addresses the server holds.
void CheckAddresses(const std::string& serial, const std::string& ipfs_id, const std::string& routerip) {
  const std::int64_t count = IP_COUNT.load();
  const std::string ssh = Ssh_port_str.Get();
  const std::string swarm = Swarm_Port_str.Get();
  const std::string api = Api_port_str.Get();

  if (count <= 1) {
    std::vector<std::string> address = Address.Get();
    if (!routerip.empty() && address.size() == 1 && address[0] != routerip) {
      server::Report("Internet 47 address changes (Only ip)",
                     "The external 47 network address of the router changes", serial, kAddressChanged);
      Flag_port_mapping = true;
    }
    server::Update_NodeInfo(ssh, ipfs_id, routerip, swarm, api, "", routerip, "", routerip, 0);
    return;
  }

  // Only this task writes Address during a pass, so a copy is read, checked and put back.
  bool is_change = false;
  std::vector<std::string> address = Address.Get();
  if (OnlyOneAddress(routerip, address)) {
    server::Report("Internet  address only one", "The external  network address only one", serial,
                   "Internet address ");
    lights::SetSystemLight(0, 2);
    is_change = true;
  }
  if (!routerip.empty() && address.size() == 2 && address[0] != routerip) {
    server::Report("Internet 39 address changes", "The external 39 network address of the router changes",
                   serial, kAddressChanged);
    Flag_port_mapping = true;
    is_change = true;
  }
  if (!routerip.empty() && address.size() == 2 && address[1] != routerip) {
    server::Report("Internet 47 address changes", "The external 47 network address of the router changes",
                   serial, kAddressChanged);
    Flag_port_mapping = true;
    is_change = true;
  }
  if (count == 2 && address.size() == 2) {
    address[0] = address[1] = routerip;
    Address.Set(address);
  }
  if (address.size() == 2 && address[0] == address[1]) is_change = true;
  if (is_change || One_Times.load() == 1) {
    One_Times.fetch_add(1);
    server::Update_NodeInfo(ssh, ipfs_id, routerip, swarm, api, "", routerip, routerip, routerip, 0);
  }
}

void Run(const std::string& serial) {
  reach::RetryAddPortMapping();

  server::DevOps devops;
  devops.SystemLoad = probes::GetSystemLoad(serial);
  devops.Memory.Total = probes::GetTotalMemory(serial) / 1024;
  devops.Memory.Used = probes::GetUsedMemory(serial) / 1024;
  devops.Memory.Used2 = probes::GetCanUsedMemory(serial) / 1024;
  // The percentage is not worked out, so this stays quiet; kept for when it is.
  if (devops.Memory.UsedPercent >= 50)
    server::Report("Mem Usage give an alarm：", "Mem Usage be greater than 50", serial,
                   "DevOps.Memory.UsedPercent");

  auto [vm_hwm, vm_rss] = probes::GetIPFSMemoryInfo(DeviceId.Get());
  devops.IPFSMemory.VmHWM = std::move(vm_hwm);
  devops.IPFSMemory.VmRSS = std::move(vm_rss);
  devops.IpfsCpu.IPFSCpuOccRate = probes::GetIPFSCpuInfo(serial);

  const std::string ipfs_id = probes::GetIpfsId(serial);
  if (!ipfs_id.empty()) {
    auto [count, address] = server::GetIpCount(ipfs_id);
    IP_COUNT = count;
    Address.Set(std::move(address));
  }

  devops.Id = ipfs_id;
  devops.DeviceSerNum = serial;
  devops.IPFSID = ipfs_id;
  const std::string hard_num_id = CleanText(probes::GetHardNumId(serial));
  devops.HardSerNum = hard_num_id;
  devops.CreatedTime = platform::LongTimeText();
  devops.UpdatedTime = platform::LongTimeText();
  auto [current, backup] = probes::GetSystemVersion(serial);
  devops.SystemVersion = {std::move(current), std::move(backup)};
  devops.CpuTemperatureList = probes::GetCPUTempera(serial);
  devops.HdiskTemperatureList = probes::GetHARDTempera(serial);
  devops.BoardTemperatureList = probes::GetBoardTempera(serial);
  devops.LanIp = CleanText(probes::GetLocalIp(serial));

  const std::optional<server::Rspon> held = server::GetQuiementInfo(serial);

  const std::string routerip = RouterAddress();
  CheckAddresses(serial, ipfs_id, routerip);
  devops.InternetIp = routerip;

  devops.EquipmentTotalCap = probes::GetEquipmentTotalCap(serial) / 1024;
  devops.EquipmentUsedCap = probes::GetEquipmentUsedCap(serial) / 1024;
  server::UpdateDevOps(serial, devops);

  if (!held) {
    server::Report("Get data from server is failed!", "Get data is failed", serial, "Get data error");
    return;
  }
  if (held->Datas.IPFS_ID != ipfs_id) {
    platform::log::Out("========devops.Datas.IPFS_ID(" + held->Datas.IPFS_ID + ")!=IPFS_ID(" + ipfs_id +
                       ")======>>>\n");
    server::Report("ipfs ID error", "ipfs ID does not exist", serial, "Abnormal ipfs ID");
  }
  if (held->Datas.Hard_Ser_Num != hard_num_id) {
    platform::log::Out("========devops.Datas.Hard_Ser_Num(" + held->Datas.Hard_Ser_Num + ")!=HardNumId(" +
                       hard_num_id + ")======>>>\n");
    server::Report("Hard disk serial number error", "Hard drive serial number does not exist", serial,
                   "Hard drive serial number");
  }
}

}  // namespace

void Task_UpdateSystemInfo(platform::WaitGroup& wg, platform::ContextPtr ctx) {
  (void)ctx;  // the pass context is not watched; the node info updates read it themselves
  RunLogged(wg, "Task_UpdateSystemInfo", [] { Run(DeviceSerNum()); });
}

}  // namespace monitor::tasks
