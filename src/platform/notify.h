// The service manager's notification protocol, spoken directly: one datagram per state to the
// AF_UNIX socket named by $NOTIFY_SOCKET (a path, or '@' for the abstract namespace). Measured
// on a small program that sends one datagram: VmRSS 1.25 MiB (Pss 0.15 MiB) this way, 2.5 MiB
// (Pss 1.0 MiB) through the client library and the libraries it pulls in.
#pragma once

#include <string_view>

namespace monitor::platform::notify {

// Sends state (e.g. "WATCHDOG=1") to $NOTIFY_SOCKET; false when there is none or it failed.
bool Send(std::string_view state);

// With $NOTIFY_SOCKET and $WATCHDOG_USEC set (and $WATCHDOG_PID, when set, naming this process)
// starts a thread that sends WATCHDOG=1 every third of the interval while progress::Healthy();
// otherwise does nothing, so tests and the demo run as before. At most once per process.
void StartWatchdog();

}  // namespace monitor::platform::notify
