// The agent's threads: every one is made by StartThread, so each blocks the agent's
// registered signals (only the signal task ever takes them) and has the agent's stack.
// Background tasks (Go) are detached threads of their own: nothing is queued and nothing
// joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/result.h"

namespace monitor::platform {

// SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2 (SIGKILL cannot be blocked or waited for).
sigset_t RegisteredSignals();

// The stack every thread of the agent gets (0 under a sanitizer: its default, since the
// instrumentation needs far more). The deepest of the agent's threads reaches some 24 KiB
// (make bench prints the deepest it saw); the rest is headroom.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = 0;
#else
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;
#endif

// The process's memory limits, set by the process entry once, before any thread starts: one
// malloc arena, and kThreadStackBytes as the stack of threads made without attributes (every
// StartThread thread, and the resolver's inside Boost.Asio).
void FitProcessMemory();

// Starts fn on a joinable thread that starts with the registered signals blocked (there is no
// moment in which it could take one) and with kThreadStackBytes of stack (the process default
// FitProcessMemory sets). On failure (no thread could be made, or no memory for its state) the
// error says why, value is an empty thread, and fn never runs and is destroyed here.
Result<std::thread> StartThread(std::function<void()> fn);

// Starts fn on a detached thread, working for the caller's activity (see progress.h). An
// exception thrown by fn ends only that task. False when no
// thread could be made: the failure is logged, fn never runs and is destroyed here, so whatever
// it holds (a wait group's share, a running mark) is the caller's to settle.
bool Go(std::function<void()> fn);
// Runs fn here as Go runs it on its thread: an exception it throws is logged and ends only fn.
void RunCatching(const std::function<void()>& fn);

// The process has begun to end (its commands are being ended): BeginEnding requests the
// shutdown's cancel (context.h: ShutdownContext), for good. What would only report that end,
// such as an alarm for a command it killed, is left undone.
void BeginEnding();
// Whether BeginEnding has been called (and not undone).
bool Ending();
// For a test that shares its process with a shutdown: the shutdown's cancel taken back, so that
// what runs after it is not ended as the shutdown's. Never called by the agent.
void UndoEndingForTests();

// Number of tasks started by Go that have not finished yet; tests wait on it. Every Go task
// counts, the never-ending ones too: the process entry starts the signal watch with Go, so in
// the running agent it never falls below one, and it and WaitIdle tell "all work done" only
// where that activity was not started (tests).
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
