#include "platform/background.h"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/progress.h"

namespace monitor::platform {
namespace {

std::atomic<std::int64_t> in_flight{0};
std::mutex idle_mutex;
// Never destroyed: detached tasks (a scheduler's runs) may still finish while the process's
// static destructors run.
std::condition_variable& idle_cv = *new std::condition_variable;

void Finished() {
  std::lock_guard lock(idle_mutex);
  if (--in_flight == 0) idle_cv.notify_all();
}

}  // namespace

sigset_t RegisteredSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

void FitProcessMemory() {
  // One arena: the agent's few threads allocate little and seldom, and each further arena
  // (glibc makes up to eight per core) keeps pages of its own and reserves 64 MiB of address space.
  mallopt(M_ARENA_MAX, 1);
  if (kThreadStackBytes == 0) return;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

Result<std::thread> StartThread(std::function<void()> fn) {
  // Block the signals in this thread while the new one is made: it inherits the mask.
  sigset_t block = RegisteredSignals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  Result<std::thread> out;
  try {
    out.value = std::thread([fn = std::move(fn)] {
      fn();
      // Its cached stack keeps only its top pages for the next thread.
      memory::ReturnStackPages();
    });
  } catch (const std::exception& e) {  // system_error, or bad_alloc for the thread's state
    out.error = e.what();
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return out;
}

void RunCatching(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Err(std::string("background task failed: ") + e.what() + "\n");
  } catch (...) {
    log::Err("background task failed\n");
  }
}

bool Go(std::function<void()> fn) {
  ++in_flight;
  Result<std::thread> started = StartThread([fn = std::move(fn), activity = progress::Current()]() mutable {
    {
      progress::Member member(activity);
      RunCatching(fn);
    }
    Finished();
  });
  if (!started.ok()) {
    Finished();
    log::Err("cannot start a background task: " + *started.error + "\n");
    return false;
  }
  started.value.detach();
  return true;
}

namespace {
// Never destroyed: detached tasks may still look at it while static destructors run.
const Cancel& ShutdownCancel() {
  static const Cancel& cancel = *new Cancel;
  return cancel;
}
}  // namespace

const Context& ShutdownContext() {
  static const Context& context = *new Context(ShutdownCancel());
  return context;
}

void BeginEnding() {
  ShutdownCancel().Request();
}

bool Ending() {
  return ShutdownCancel().Requested();
}

void UndoEndingForTests() {
  ShutdownCancel().WithdrawForTests();
}

std::int64_t TasksInFlight() {
  return in_flight.load();
}

bool WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(idle_mutex);
  return idle_cv.wait_for(lock, limit, [] { return in_flight.load() == 0; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mutex_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace monitor::platform
