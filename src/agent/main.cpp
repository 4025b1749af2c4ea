// The agent's process entry: start-up, then the three long-lived activities.
#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "agent/agent.h"
#include "agent/command_line.h"
#include "agent/light_job.h"
#include "agent/lock.h"
#include "agent/status_file.h"
#include "agent/terminate.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/notify.h"
#include "platform/progress.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/state.h"
#include "state/status.h"

namespace {

constexpr const char* kAnotherHead = "velmor-monitor: another agent is running (PID ";
constexpr const char* kAnotherTail = "): not starting\n";
constexpr const char* kNoLockHead = "velmor-monitor: cannot take the lock ";
constexpr const char* kNoLockTail = ": not starting\n";

void WriteAll(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A form of the command line for people (command_line.h): its exit status, or none for the agent.
std::optional<int> RunForm(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::ostringstream out, err;
  std::optional<int> status = monitor::agent::RunCommandLine(args, out, err);
  WriteAll(1, out.str());
  WriteAll(2, err.str());
  return status;
}

// A signal during start-up keeps its ordinary effect (the process ends by it, writing nothing),
// but what start-up runs goes with it: a hung ping would otherwise live on under init.
extern "C" void EndStartUpBySignal(int signal_number) {
  const int saved = errno;
  monitor::runner::KillRunningGroupsFromSignal();
  struct sigaction ordinary {};
  ordinary.sa_handler = SIG_DFL;
  sigemptyset(&ordinary.sa_mask);
  sigaction(signal_number, &ordinary, nullptr);
  // Blocked while its handler runs: pending now, delivered with its default action once unblocked.
  raise(signal_number);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  errno = saved;
}

void EndStartUpCommandsOnSignals() {
  struct sigaction action {};
  action.sa_handler = EndStartUpBySignal;
  // No other registered signal interrupts the handler's ending of the commands.
  action.sa_mask = monitor::platform::RegisteredSignals();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    if (sigismember(&action.sa_mask, signal_number) == 1) sigaction(signal_number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace monitor;
  if (std::optional<int> status = RunForm(argc, argv)) return *status;
  // Before anything is run or sent: a second agent does nothing at all. Held until the end.
  const agent::AgentLock lock = agent::TakeAgentLock(settings.run_dir, agent::LockPath());
  if (!lock.Held()) {
    if (lock.error.empty()) {
      platform::log::Err(kAnotherHead +
                         (lock.holder != 0 ? std::to_string(lock.holder) : std::string("unknown")) +
                         kAnotherTail);
    } else {
      platform::log::Err(kNoLockHead + agent::LockPath() + ": " + lock.error + kNoLockTail);
    }
    return 1;
  }
  // A log stream whose reader has gone (a closed pipe) must not end the agent with its mappings
  // left; the write fails and the line is lost. Commands get default dispositions back.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(agent::EndOnUncaughtException);
  EndStartUpCommandsOnSignals();
  platform::memory::KeepLargeBlocksApart();
  // Set here rather than in the unit, so every start of the agent (the service, a start by
  // hand, the tests' runs of the binary) has the same footprint.
  platform::FitProcessMemory();
  status::AgentStarted(::getpid(), "start-up");
  agent::StartStatusWriter();

  platform::notify::StartWatchdog(timing.progress_gap);
  // Until the signals are taken over below, a signal has its ordinary effect.
  {
    // The start-up is the supervision cycle's first stretch for the watchdog.
    platform::progress::Member member(platform::progress::Activity::kCycle);
    agent::init();
  }
  status::SetPhase("running");

  // The signal queue: the registered signals are blocked in every thread, so they stay pending
  // until the signal task takes one with sigwait; whichever thread the kernel picked, it reaches
  // that task. SIGKILL is in the list too, though no process can catch it.
  sigset_t queue = platform::RegisteredSignals();
  pthread_sigmask(SIG_BLOCK, &queue, nullptr);

  platform::Go([] { agent::WatchSignals(); });
  // The light scheduler makes its own thread; the supervision cycle runs on this one, which
  // would otherwise only wait (a thread and a stack fewer for the whole run).
  platform::RunCatching([] { agent::StartLightScheduler(); });
  const std::int64_t network = Network;
  platform::RunCatching([network] { agent::RunSupervisionCycle(network); });

  for (;;) pause();
}
