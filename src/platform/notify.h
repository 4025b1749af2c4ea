// The service manager's notification protocol, spoken directly: one datagram per state to the
// AF_UNIX socket named by $NOTIFY_SOCKET (a path, or '@' for the abstract namespace). Measured
// on a small program that sends one datagram: VmRSS 1.25 MiB (Pss 0.15 MiB) this way, 2.5 MiB
// (Pss 1.0 MiB) through the client library and the libraries it pulls in.
#pragma once

#include <chrono>
#include <optional>

namespace monitor::platform::notify {

// The shortest interval between two notifications: a watchdog set to a few microseconds would
// otherwise make a busy loop of datagrams, and no service manager judges faster than this.
inline constexpr std::chrono::microseconds kWatchdogFloor{100000};

// How often to notify for $WATCHDOG_USEC: a third of it, never below kWatchdogFloor; none when
// unset, not a number or not positive.
std::optional<std::chrono::microseconds> WatchdogInterval(const char* watchdog_usec);

// With $NOTIFY_SOCKET and $WATCHDOG_USEC set (and $WATCHDOG_PID, when set, naming this process)
// starts a thread that sends WATCHDOG=1 every WatchdogInterval while progress::Healthy(progress_gap);
// otherwise does nothing, so tests and the demo run as before. At most once per process.
void StartWatchdog(std::chrono::milliseconds progress_gap);

}  // namespace monitor::platform::notify
