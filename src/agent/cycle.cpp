#include <memory>
#include <thread>

#include "agent/agent.h"
#include "agent/settings.h"
#include "agent/state.h"
#include "lights/requests.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/timetext.h"
#include "probes/system.h"
#include "reach/firewall.h"
#include "reach/portmap.h"
#include "server/alarm.h"
#include "tasks/tasks.h"

namespace monitor::agent {

void RunSupervisionPass(std::int64_t& outage_pending) {
  const std::string serial = DeviceSerNum();

  bool flag = false;
  for (int attempt = 0; attempt < 3 && !flag; ++attempt) flag = probes::NetWorkStatusCheck();

  OutageStep step = NextOutageState(outage_pending, flag);
  outage_pending = step.state;
  if (step.report) {
    Flag_port_mapping = true;
    server::Report("network_status_check", "connect network is failed", serial, "network connect");
  }

  if (Flag_port_mapping && reach::RetryAddPortMapping()) Flag_port_mapping = false;

  lights::ClearRequests();

  // The wait group outlives the pass's wait: each task holds it until its thread is done.
  auto wg = std::make_shared<platform::WaitGroup>();
  platform::ContextPtr pass_ctx = platform::ContextWithTimeout(timing.pass_deadline);
  ctx.Set(pass_ctx);

  for (auto task : {&tasks::Task_UpdateSystemInfo, &tasks::Task_RestartInstruct, &tasks::Task_UpdateSystemImge}) {
    wg->Add(1);
    platform::Go([task, wg, pass_ctx] { task(*wg, pass_ctx); });
  }
  platform::log::Err("----------执行成功-----------> " + platform::LocalTimeText() + "\n");
  wg->Wait();

  reach::IptablesAdd();
  std::this_thread::sleep_for(timing.pass_pause);
}

void RunSupervisionCycle(std::int64_t Network) {
  std::int64_t outage_pending = Network;
  for (;;) RunSupervisionPass(outage_pending);
}

}  // namespace monitor::agent
