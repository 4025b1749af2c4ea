/*
 * Reboots the device when the server's record orders it, and raises the LED request and an alarm
 * if the reboot command fails.
 */
#include <string>

#include "probes/alarms.h"
#include "records/queries.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/state.h"
#include "tasks/done_guard.h"
#include "tasks/tasks.h"
#include "wire/light_requests.h"

namespace monitor::tasks {
namespace {

constexpr std::int64_t kRebootOrder = 1;

void RestartIfOrdered() {
  const std::string serial = DeviceSerNum();
  auto devops = records::GetQuiementInfo(serial);
  // A missing record or any other order value leaves the device running; value 3, for one, belongs
  // to the image update.
  if (!devops || devops->Datas.Execute != kRebootOrder) return;

  auto result = runner::RunShell(runner::commands::kRebootLine, runner::Capture::Out);
  if (!result.ok()) {
    wire::SetSystemLight(0, 2);
    probes::ReportC(*result.error, serial);
  }
}

}  // namespace

void Task_RestartInstruct(platform::WaitGroup& wg, platform::ContextPtr /*ctx: not watched*/) {
  RunLogged(wg, "Task_RestartInstruct", RestartIfOrdered);
}

}  // namespace monitor::tasks
