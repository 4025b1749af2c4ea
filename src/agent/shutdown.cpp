#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <typeinfo>

#include "agent/agent.h"
#include "agent/state.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/nat.h"
#include "probes/runner.h"

namespace monitor::agent {
namespace {

// The signal value as taken from the queue; its address is the second number of the line.
int received_signal = 0;

std::string SignalIdentification() {
  char text[64];
  std::snprintf(text, sizeof text, "(0x%jx,0x%jx)", static_cast<std::uintmax_t>(
                    reinterpret_cast<std::uintptr_t>(&typeid(received_signal))),
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&received_signal)));
  return text;
}

}  // namespace

void ShutDownFor(int signal_number) {
  received_signal = signal_number;
  const char* head = signal_number == SIGUSR1   ? "**************signal.Notify2=======>>> "
                     : signal_number == SIGUSR2 ? "**************signal.Notify3=======>>> "
                                                : "**************signal.Notify1=======>>> ";
  platform::log::Err(head + SignalIdentification() + "\n");

  // Each deletion is bounded by the NAT layer; their outcome does not change the exit.
  if (auto gateway = Nats.Get()) {
    for (std::uint16_t port : {2222, 4001, 5001, 8080}) platform::nat::DeletePortMapping(*gateway, "tcp", port);
  }

  EndCommands();
}

void EndCommands() {
  // End running commands: nothing the agent started outlives it. The update script last, with
  // the longest grace; at most about 8 s in all.
  platform::BeginEnding();
  probes::EndRunningCommands(std::chrono::seconds(1), std::chrono::seconds(5));
}

void WatchSignals() {
  platform::log::Err("**************signal.Notify**********\n");
  sigset_t set = platform::RegisteredSignals();
  int signal_number = 0;
  while (sigwait(&set, &signal_number) != 0) {
  }
  ShutDownFor(signal_number);
  // Other activities may still run: no static destructors, nothing left to flush.
  _exit(0);
}

}  // namespace monitor::agent
