#include "platform/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/background.h"
#include "platform/log.h"
#include "platform/progress.h"

namespace monitor::platform::notify {
namespace {

// The socket's address from $NOTIFY_SOCKET; false when unset or not an AF_UNIX name.
bool Address(sockaddr_un& address, socklen_t& length) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  const std::size_t size = std::strlen(name);
  if (size < 2 || size > sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name, size);
  if (name[0] == '@') address.sun_path[0] = '\0';  // abstract: no terminating NUL either
  // A path that fills sun_path has no room for its NUL, and needs none.
  const bool terminated = name[0] == '/' && size < sizeof address.sun_path;
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size + (terminated ? 1 : 0));
  return true;
}

bool SendOn(int fd, std::string_view state) {
  sockaddr_un address;
  socklen_t length;
  if (!Address(address, length)) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace

std::optional<std::chrono::microseconds> WatchdogInterval(const char* watchdog_usec) {
  if (watchdog_usec == nullptr) return std::nullopt;
  const long long usec = std::strtoll(watchdog_usec, nullptr, 10);
  if (usec <= 0) return std::nullopt;
  return std::max(std::chrono::microseconds(usec / 3), kWatchdogFloor);
}

void StartWatchdog(std::chrono::milliseconds progress_gap) {
  static std::atomic<bool> started{false};
  sockaddr_un address;
  socklen_t length;
  const auto every = WatchdogInterval(std::getenv("WATCHDOG_USEC"));
  const char* pid = std::getenv("WATCHDOG_PID");
  if (!Address(address, length) || !every) return;
  if (pid != nullptr && std::strtol(pid, nullptr, 10) != ::getpid()) return;
  if (started.exchange(true)) return;

  // Made now, so that a process out of descriptors can still say it is alive.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log::Err(std::string("watchdog: cannot make the notification socket: ") + std::strerror(errno) + "\n");
    return;
  }
  // Not a Go task: it lives for the rest of the run and is not work in flight.
  Result<std::thread> watchdog = StartThread([fd, interval = *every, progress_gap] {
    for (;;) {
      if (progress::Healthy(progress_gap)) SendOn(fd, "WATCHDOG=1");
      std::this_thread::sleep_for(interval);
    }
  });
  if (!watchdog.ok()) {
    ::close(fd);
    log::Err("watchdog: cannot start: " + *watchdog.error + "\n");
    return;
  }
  watchdog.value.detach();
}

}  // namespace monitor::platform::notify
