// The agent's process entry: start-up, then the three long-lived activities.
#include <pthread.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/light_job.h"
#include "platform/background.h"
#include "platform/memory.h"
#include "platform/notify.h"
#include "platform/progress.h"
#include "state/settings.h"
#include "state/state.h"

int main() {
  using namespace monitor;
  platform::memory::KeepLargeBlocksApart();
  // Set here rather than in the unit, so every start of the agent (the service, a start by
  // hand, the tests' runs of the binary) has the same footprint.
  platform::FitProcessMemory();

  platform::notify::StartWatchdog(timing.progress_gap);
  // Until the signals are taken over below, a signal has its ordinary effect.
  {
    // The start-up is the supervision cycle's first stretch for the watchdog.
    platform::progress::Member member(platform::progress::Activity::kCycle);
    agent::init();
  }

  // The signal queue: the registered signals are blocked in every thread, so they stay pending
  // until the signal task takes one with sigwait; whichever thread the kernel picked, it reaches
  // that task. SIGKILL is in the list too, though no process can catch it.
  sigset_t queue = platform::RegisteredSignals();
  pthread_sigmask(SIG_BLOCK, &queue, nullptr);

  platform::Go([] { agent::WatchSignals(); });
  const std::int64_t network = Network;
  platform::Go([network] { agent::RunSupervisionCycle(network); });
  platform::Go([] { agent::StartLightScheduler(); });

  for (;;) pause();
}
