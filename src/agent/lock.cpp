#include "agent/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace monitor::agent {
namespace {

// A status probe holds the lock shared for a moment; the agent's try fails only then.
constexpr int kLockTries = 5;
constexpr auto kLockRetry = std::chrono::milliseconds(20);

std::int64_t PidIn(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  std::int64_t pid = 0;
  for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid = pid * 10 + (text[i] - '0');
  return pid;
}

// mkdir -p, each folder it makes 0755 whatever the umask.
bool MakeFolders(const std::string& dir) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) == 0) {
      ::chmod(part.c_str(), 0755);
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

}  // namespace

AgentLock TakeAgentLock(const std::string& dir, const std::string& path) {
  AgentLock lock;
  if (!MakeFolders(dir)) {
    lock.error = std::strerror(errno);
    return lock;
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    lock.error = std::strerror(errno);
    // One that may not write the file can still see who holds it.
    if (const int readable = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); readable >= 0) {
      if (::flock(readable, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) lock.holder = PidIn(readable);
      ::close(readable);
    }
    return lock;
  }
  for (int attempt = 1;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      lock.error = std::strerror(errno);
      ::close(fd);
      return lock;
    }
    if (errno == EWOULDBLOCK && attempt >= kLockTries) {
      lock.holder = PidIn(fd);
      ::close(fd);
      return lock;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
  ::fchmod(fd, 0644);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    lock.error = std::strerror(errno);
    ::close(fd);
    return lock;
  }
  lock.fd = fd;
  return lock;
}

LockProbe ProbeAgentLock(const std::string& path) {
  LockProbe probe;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return probe;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    probe.held = true;
    probe.pid = PidIn(fd);
  }
  ::close(fd);  // lets a shared lock it took go
  return probe;
}

}  // namespace monitor::agent
