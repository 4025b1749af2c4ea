#include <exception>
#include <memory>
#include <thread>

#include "agent/agent.h"
#include "agent/liveness.h"
#include "platform/background.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/progress.h"
#include "platform/timetext.h"
#include "probes/system.h"
#include "reach/firewall.h"
#include "reach/portmap.h"
#include "state/settings.h"
#include "state/state.h"
#include "state/status.h"
#include "tasks/tasks.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::agent {
namespace {

// The outage alarm, sent when the network answers again, and the line after the tasks started.
constexpr const char* kOutageName = "network_status_check";
constexpr const char* kOutageMessage = "connect network is failed";
constexpr const char* kOutageType = "network connect";
constexpr const char* kTasksStartedLine = "----------执行成功-----------> ";

constexpr const char* kAllFailedHere = "every exchange of the pass failed here: ";

}  // namespace

std::optional<std::string> LocalFailureOfPass(std::int64_t exchanges, std::int64_t local_failures,
                                              const std::string& last_local_failure) {
  if (exchanges == 0 || local_failures < exchanges) return std::nullopt;
  return kAllFailedHere + last_local_failure;
}

std::optional<std::string> RunSupervisionPass(std::int64_t& outage_pending) {
  const std::string serial = DeviceSerNum();
  // What the previous pass's late senders did is not this pass's.
  platform::http::TakeTally();

  bool flag = false;
  for (int attempt = 0; attempt < timing.reachability_checks && !flag; ++attempt)
    flag = probes::NetWorkStatusCheck();

  OutageStep step = NextOutageState(outage_pending, flag);
  outage_pending = step.state;
  if (step.report) {
    Flag_port_mapping = true;
    wire::Report(kOutageName, kOutageMessage, serial, kOutageType);
  }

  if (Flag_port_mapping && reach::RetryAddPortMapping()) Flag_port_mapping = false;

  wire::ClearRequests();

  // The wait group outlives the pass's wait: each task holds it until its thread is done.
  auto wg = std::make_shared<platform::WaitGroup>();
  // The pass's deadline bounds the node info updates, which read it from the shared state.
  ctx.Set(platform::ContextWithTimeout(timing.pass_deadline));
  // No task watches the pass's end: each receives the shutdown's context.
  auto task_ctx = std::make_shared<const platform::Context>(platform::ShutdownContext());

  std::optional<std::string> failure;
  for (auto task : {&tasks::Task_UpdateSystemInfo, &tasks::Task_RestartInstruct}) {
    wg->Add(1);
    // A task that never started has nothing to wait for.
    if (!platform::Go([task, wg, task_ctx] { task(*wg, task_ctx); })) {
      wg->Done();
      failure = "a task could not be started";
    }
  }
  platform::log::Err(kTasksStartedLine + platform::LocalTimeText() + "\n");
  // The third runs here, beside the other two, on the thread that would otherwise only wait
  // for them: a thread (and a stack) fewer in every pass.
  wg->Add(1);
  platform::RunCatching([wg, task_ctx] { tasks::Task_UpdateSystemImge(*wg, task_ctx); });
  {
    platform::progress::WaitingForOthers judged_by_the_tasks;
    wg->Wait();
  }

  reach::IptablesAdd();
  const platform::http::Tally tally = platform::http::TakeTally();
  if (!failure) failure = LocalFailureOfPass(tally.exchanges, tally.local_failures, tally.last_local_failure);
  // What a large reply or output took, and the stack the pass went deep into, are given back
  // before the pause.
  platform::memory::ReturnFreeMemory();
  platform::memory::ReturnStackPages();
  status::PassWorkDone(failure);
  platform::progress::Sleep(platform::DeadlineIn(timing.pass_pause));
  return failure;
}

std::optional<std::string> RunGuardedPass(std::int64_t& outage_pending) {
  try {
    return RunSupervisionPass(outage_pending);
  } catch (const std::exception& e) {
    // The pass ended early, before its pause: keep the rhythm.
    platform::progress::Sleep(platform::DeadlineIn(timing.pass_pause));
    return std::string(e.what());
  } catch (...) {
    platform::progress::Sleep(platform::DeadlineIn(timing.pass_pause));
    return std::string("unknown exception");
  }
}

void RunSupervisionCycle(std::int64_t network) {
  platform::progress::Member member(platform::progress::Activity::kCycle);
  std::int64_t outage_pending = network;
  FailureStreak streak("supervision pass", timing.failed_passes_for_restart);
  for (;;) {
    status::PassStarted();
    auto failure = RunGuardedPass(outage_pending);
    status::PassEnded(failure);
    if (failure)
      streak.Failed(*failure);
    else
      streak.Succeeded();
  }
}

}  // namespace monitor::agent
