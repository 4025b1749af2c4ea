// The machine's process list is shared by every test run on it. An end-to-end world's agent
// finds its daemon by the name "ipfs daemon" in the whole list, so every test that starts a
// process of that name holds this lock for as long as the process lives. ctest's own lock
// covers one run only; this one also covers other runs on the machine (a second checkout's).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace monitor::testing {

class ProcessListLock {
 public:
  ProcessListLock() {
    fd_ = ::open("/tmp/velmor-monitor-process-list.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    // Bounded: a holder that hangs past this shows up as the cross-talk it would cause, not as
    // a test that never ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~ProcessListLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessListLock(const ProcessListLock&) = delete;
  ProcessListLock& operator=(const ProcessListLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace monitor::testing
