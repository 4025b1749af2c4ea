// Background tasks: each is a detached thread of its own that blocks the agent's registered
// signals, so only the signal task ever takes them. Nothing is queued and nothing joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <functional>
#include <mutex>

namespace monitor::platform {

// SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2 (SIGKILL cannot be blocked or waited for).
sigset_t RegisteredSignals();

// Starts fn on a detached thread, working for the caller's activity (see progress.h). An
// exception thrown by fn ends only that task. False when no
// thread could be made: the failure is logged, fn never runs and is destroyed here, so whatever
// it holds (a wait group's share, a running mark) is the caller's to settle.
bool Go(std::function<void()> fn);

// The process has begun to end (its commands are being ended): what would only report that
// end, such as an alarm for a command it killed, is left undone.
void BeginEnding();
bool Ending();

// Number of tasks started by Go that have not finished yet; tests wait on it.
std::int64_t TasksInFlight();
// Waits until no task started by Go is running, for at most limit. True when idle.
bool WaitIdle(std::chrono::milliseconds limit);

// Counts tasks in flight; Wait returns once every Add has been matched by a Done.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace monitor::platform
