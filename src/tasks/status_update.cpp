// The status update task: renews the port mappings, takes every reading into a new record,
// checks the router's external address against what the server holds, and sends the node
// info and facility updates.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nat/nat.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/timetext.h"
#include "probes/ipfs.h"
#include "probes/system.h"
#include "reach/portmap.h"
#include "records/devops.h"
#include "records/nodeinfo.h"
#include "records/queries.h"
#include "state/ports.h"
#include "state/state.h"
#include "tasks/address_check.h"
#include "tasks/done_guard.h"
#include "tasks/tasks.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::tasks {
namespace {

// The router's external address, or empty: with no gateway, and when it cannot be read (an
// unreadable address is no address; it must not count as a change or reach the server).
std::string RouterAddress() {
  std::shared_ptr<nat::Gateway> gateway = Nats.Get();
  if (!gateway) return {};
  platform::Result<std::string> result = nat::GetExternalAddress(*gateway);
  if (!result.ok()) {
    wire::SetNetworkLight(1);
    return {};
  }
  return result.value;
}

// Carries out the address check: the alarms, the light request, the flags, the new Address
// (only this task writes it during a pass) and the node info update.
void Apply(const AddressVerdict& verdict, const std::string& serial) {
  for (const AddressAlarm& alarm : verdict.alarms)
    wire::Report(alarm.name, alarm.message, serial, alarm.type);
  if (verdict.system_light) wire::SetSystemLight(0, 2);
  if (verdict.port_mapping) Flag_port_mapping = true;
  if (verdict.address) Address.Set(*verdict.address);
  if (verdict.count_update) One_Times.fetch_add(1);
  if (verdict.update) records::Update_NodeInfo(*verdict.update);
}

void Run(const std::string& serial) {
  // The alarms of the readings and of the record the server holds, and the mismatch lines.
  constexpr const char* kMemoryName = "Mem Usage give an alarm：";
  constexpr const char* kMemoryMessage = "Mem Usage be greater than 50";
  constexpr const char* kMemoryType = "DevOps.Memory.UsedPercent";
  constexpr const char* kNoRecordName = "Get data from server is failed!";
  constexpr const char* kNoRecordMessage = "Get data is failed";
  constexpr const char* kNoRecordType = "Get data error";
  constexpr const char* kIpfsIdName = "ipfs ID error";
  constexpr const char* kIpfsIdMessage = "ipfs ID does not exist";
  constexpr const char* kIpfsIdType = "Abnormal ipfs ID";
  constexpr const char* kDiskSerialName = "Hard disk serial number error";
  constexpr const char* kDiskSerialMessage = "Hard drive serial number does not exist";
  constexpr const char* kDiskSerialType = "Hard drive serial number";
  constexpr const char* kIpfsIdLineHead = "========devops.Datas.IPFS_ID(";
  constexpr const char* kIpfsIdLineMiddle = ")!=IPFS_ID(";
  constexpr const char* kDiskSerialLineHead = "========devops.Datas.Hard_Ser_Num(";
  constexpr const char* kDiskSerialLineMiddle = ")!=HardNumId(";
  constexpr const char* kMismatchLineTail = ")======>>>\n";

  reach::RetryAddPortMapping();

  DevOps devops;
  devops.SystemLoad = probes::GetSystemLoad(serial);
  devops.Memory.Total = probes::GetTotalMemory(serial) / 1024;
  devops.Memory.Used = probes::GetUsedMemory(serial) / 1024;
  devops.Memory.Used2 = probes::GetCanUsedMemory(serial) / 1024;
  // The percentage is not worked out, so this stays quiet; kept for when it is.
  if (devops.Memory.UsedPercent >= 50) wire::Report(kMemoryName, kMemoryMessage, serial, kMemoryType);

  auto [vm_hwm, vm_rss] = probes::GetIPFSMemoryInfo(DeviceId.Get());
  devops.IPFSMemory.VmHWM = std::move(vm_hwm);
  devops.IPFSMemory.VmRSS = std::move(vm_rss);
  devops.IpfsCpu.IPFSCpuOccRate = probes::GetIPFSCpuInfo(serial);

  const std::string ipfs_id = probes::GetIpfsId(serial);
  if (!ipfs_id.empty()) {
    auto [count, address] = records::GetIpCount(ipfs_id);
    IP_COUNT = count;
    Address.Set(std::move(address));
  }

  devops.Id = ipfs_id;
  devops.DeviceSerNum = serial;
  devops.IPFSID = ipfs_id;
  const std::string hard_num_id = platform::CleanText(probes::GetHardNumId(serial));
  devops.HardSerNum = hard_num_id;
  devops.CreatedTime = platform::LongTimeText();
  devops.UpdatedTime = platform::LongTimeText();
  auto [current, backup] = probes::GetSystemVersion(serial);
  devops.SystemVersion = {std::move(current), std::move(backup)};
  devops.CpuTemperatureList = probes::GetCPUTempera(serial);
  devops.HdiskTemperatureList = probes::GetHARDTempera(serial);
  devops.BoardTemperatureList = probes::GetBoardTempera(serial);
  devops.LanIp = platform::CleanText(probes::GetLocalIp(serial));

  const std::optional<Rspon> held = records::GetQuiementInfo(serial);

  const std::string routerip = RouterAddress();
  Apply(CheckAddresses({.count = IP_COUNT.load(),
                        .address = Address.Get(),
                        .router_ip = routerip,
                        .one_times = One_Times.load(),
                        .ports = PlainPorts(),
                        .peer_id = ipfs_id}),
        serial);
  devops.InternetIp = routerip;

  devops.EquipmentTotalCap = probes::GetEquipmentTotalCap(serial) / 1024;
  devops.EquipmentUsedCap = probes::GetEquipmentUsedCap(serial) / 1024;
  records::UpdateDevOps(serial, devops);

  if (!held) {
    wire::Report(kNoRecordName, kNoRecordMessage, serial, kNoRecordType);
    return;
  }
  if (held->Datas.IPFS_ID != ipfs_id) {
    platform::log::Out(kIpfsIdLineHead + held->Datas.IPFS_ID + kIpfsIdLineMiddle + ipfs_id +
                       kMismatchLineTail);
    wire::Report(kIpfsIdName, kIpfsIdMessage, serial, kIpfsIdType);
  }
  if (held->Datas.Hard_Ser_Num != hard_num_id) {
    platform::log::Out(kDiskSerialLineHead + held->Datas.Hard_Ser_Num + kDiskSerialLineMiddle + hard_num_id +
                       kMismatchLineTail);
    wire::Report(kDiskSerialName, kDiskSerialMessage, serial, kDiskSerialType);
  }
}

}  // namespace

void Task_UpdateSystemInfo(platform::WaitGroup& wg, platform::ContextPtr ctx) {
  (void)ctx;  // not watched; the node info updates read the pass context themselves
  RunLogged(wg, "Task_UpdateSystemInfo", [] { Run(DeviceSerNum()); });
}

}  // namespace monitor::tasks
