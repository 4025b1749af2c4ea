#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <typeinfo>

#include "agent/agent.h"
#include "nat/nat.h"
#include "platform/background.h"
#include "platform/context.h"
#include "platform/log.h"
#include "runner/runner.h"
#include "state/ports.h"
#include "state/settings.h"
#include "state/state.h"

namespace monitor::agent {
namespace {

constexpr const char* kWatchingLine = "**************signal.Notify**********\n";
// The head of the signal's line: SIGUSR1, SIGUSR2, and the others.
constexpr const char* kNotify2Head = "**************signal.Notify2=======>>> ";
constexpr const char* kNotify3Head = "**************signal.Notify3=======>>> ";
constexpr const char* kNotify1Head = "**************signal.Notify1=======>>> ";

// The signal value as taken from the queue; its address is the second number of the line.
int received_signal = 0;

std::string SignalIdentification() {
  char text[64];
  std::snprintf(text, sizeof text, "(0x%jx,0x%jx)",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&typeid(received_signal))),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&received_signal)));
  return text;
}

using Clock = std::chrono::steady_clock;

// The signal's line.
void WriteSignalLine(int signal_number) {
  received_signal = signal_number;
  const char* head = signal_number == SIGUSR1   ? kNotify2Head
                     : signal_number == SIGUSR2 ? kNotify3Head
                                                : kNotify1Head;
  platform::log::Err(head + SignalIdentification() + "\n");
}

// No mapping may be left on the router: the NAT layer first stops every add and renewal
// (adds in flight get half the budget to end, then are cut), closes the IPv6 pinhole, then
// removes the agent's ports in their table's order, then whatever else it holds or may hold.
// Their outcome does not change the exit. budget: the shutdown's deadline and no cancel (the
// shutdown's own is requested as it begins, and would cut the removal at once).
void RemoveRouterMappings(Clock::time_point start, const platform::Context& budget) {
  auto gateway = Nats.Get();
  if (!gateway) return;
  nat::StopChanges(*gateway, budget.WithDeadline(start + (budget.Deadline() - start) / 2));
  nat::ClosePinhole(*gateway, budget);
  nat::RemoveMappings(*gateway, kPortProtocol, kRemovedPorts, budget);
}

}  // namespace

void ShutDownFor(int signal_number) {
  WriteSignalLine(signal_number);
  LeaveNothingBehind();
}

void LeaveNothingBehind() {
  // One budget for all of it, well inside the service manager's stop time-out. The commands
  // are ended beside the deletions (their graces are shorter than the budget), so neither
  // waits for the other.
  const auto start = Clock::now();
  const platform::Context budget(start + timing.shutdown_budget);
  platform::WaitGroup commands;
  commands.Add(1);
  if (!platform::Go([&commands] {
        EndCommands();
        commands.Done();
      })) {
    commands.Done();
    EndCommands();
  }
  RemoveRouterMappings(start, budget);
  commands.Wait();
}

void EndCommands() {
  // The shutdown's cancel first: from now on an alarm is not sent and a command that starts is
  // ended at once. Then the running commands: nothing the agent started outlives it. The update
  // script last, with the longest grace; at most about 6 s in all.
  platform::BeginEnding();
  runner::EndRunningCommands(timing.command_end_grace, timing.update_script_end_grace);
}

void WatchSignals() {
  platform::log::Err(kWatchingLine);
  sigset_t set = platform::RegisteredSignals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  ShutDownFor(signal_number);
  // Other activities may still run: no static destructors, nothing left to flush.
  _exit(0);
}

}  // namespace monitor::agent
