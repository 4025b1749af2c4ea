/*
 * Brings the agent from process start to the point where the supervision cycle can run. It holds
 * back until a network check succeeds, then fills the shared state that later activities read and
 * ends by handing over one record of versions, start time and temperatures. It runs once, on the
 * main thread, before the light scheduler and the cycle start.
 */
#include <string>
#include <thread>

#include "agent/agent.h"
#include "platform/context.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/text.h"
#include "platform/timetext.h"
#include "probes/alarms.h"
#include "probes/ipfs.h"
#include "probes/system.h"
#include "reach/firewall.h"
#include "records/devops.h"
#include "records/queries.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/state.h"
#include "wire/light_requests.h"

namespace monitor::agent {
namespace {

constexpr const char* kStartingLine = "开始初始化程序.....\n";
constexpr const char* kStartedLine = "****************初始化程序成功********************\n";
constexpr const char* kVersionHead = "****************版本号：******************** velmor-monitor-v";
constexpr const char* kStartTimeHead = "启动时间：============>>> ";

}  // namespace

// Nothing here catches exceptions and main calls it unguarded, so one that escapes ends the
// process through the terminate handler.
void init() {
  namespace log = platform::log;
  log::Err(kStartingLine);

  reach::ExecuteInitShell();

  // The agent is of no use until the internet answers, so this wait has no end.
  while (!probes::NetWorkStatusCheck()) {
    platform::progress::Sleep(platform::DeadlineIn(timing.network_wait));
    wire::SetSystemLight(0, 2);
    wire::SetNetworkLight(1);
  }
  platform::progress::Sleep(platform::DeadlineIn(timing.settle));

  log::Err(kStartedLine);
  log::Err(kVersionHead + settings.version + " " + settings.release_date + "\n");

  DeviceId.Set(probes::GetDeviceId());
  const std::string serial = DeviceSerNum();
  DevOps devops;

  const std::string ipfs_id = platform::CleanText(probes::GetIpfsId(serial));
  // With an empty id, IP_COUNT and Address keep the values they had.
  if (!ipfs_id.empty()) {
    auto [count, addresses] = records::GetIpCount(ipfs_id);
    IP_COUNT = count;
    Address.Set(std::move(addresses));
  }

  auto manage = runner::RunShellPath(runner::commands::kManageLine, runner::Capture::Out);
  // A failure is shown and reported, but start-up goes on.
  if (!manage.ok()) {
    wire::SetSystemLight(0, 2);
    probes::ReportB(runner::commands::kManageLine, *manage.error, serial);
  }
  // Makes the first supervision pass try the port mappings even without an outage; the flag stays
  // set until a retry succeeds.
  Flag_port_mapping = true;

  auto [current, backup] = probes::GetSystemVersion(serial);
  devops.SystemVersion.CurrentVersion = current;
  devops.SystemVersion.BackupVersion = backup;
  devops.Execute = 0;
  devops.ForceExecute = 2;
  // Taken once, so the log line and the record carry the same time.
  devops.ExecuteTime = platform::LocalTimeText();
  log::Err(kStartTimeHead + devops.ExecuteTime + "\n");

  devops.CpuTemperatureList = probes::GetCPUTempera(serial);
  devops.HdiskTemperatureList = probes::GetHARDTempera(serial);
  devops.BoardTemperatureList = probes::GetBoardTempera(serial);
  records::UpdateDevOps(serial, devops);
}

}  // namespace monitor::agent
