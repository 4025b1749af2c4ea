#include "platform/progress.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <thread>

namespace monitor::platform::progress {
namespace {

using Clock = std::chrono::steady_clock;

struct ThreadState {
  Activity activity = Activity::kNone;
  FoundState::Kind kind = FoundState::kWorking;
  Clock::time_point since;     // kWorking, kWaitingForOthers: when the state began
  Clock::time_point deadline;  // kWaiting
};

// Never destroyed: detached tasks may still leave it while static destructors run.
struct Registry {
  std::mutex mutex;
  std::list<ThreadState> threads;
};
Registry& registry = *new Registry;

// A list iterator stays valid while other threads add and remove their entries; a vector's would
// not. It may be used only while registered is true.
thread_local std::list<ThreadState>::iterator mine;
thread_local bool registered = false;

// The calling thread's state becomes kind (since now); what it was is returned.
FoundState Set(FoundState::Kind kind, Clock::time_point deadline = {}) {
  if (!registered) return {FoundState::kWorking, {}};
  std::lock_guard lock(registry.mutex);
  const FoundState found{mine->kind, mine->deadline};
  mine->kind = kind;
  mine->since = Clock::now();
  mine->deadline = deadline;
  return found;
}

void PutBack(const FoundState& found) {
  Set(found.kind, found.deadline);
}

}  // namespace

Activity Current() {
  if (!registered) return Activity::kNone;
  std::lock_guard lock(registry.mutex);
  return mine->activity;
}

Member::Member(Activity activity) : previous_(Current()), outermost_(!registered) {
  std::lock_guard lock(registry.mutex);
  if (outermost_) {
    mine = registry.threads.emplace(registry.threads.end());
    registered = true;
  }
  *mine = ThreadState{activity, FoundState::kWorking, Clock::now(), {}};
}

Member::~Member() {
  std::lock_guard lock(registry.mutex);
  if (!outermost_) {
    *mine = ThreadState{previous_, FoundState::kWorking, Clock::now(), {}};
    return;
  }
  registry.threads.erase(mine);
  registered = false;
}

BoundedWait::BoundedWait(Clock::duration bound) : found_(Set(FoundState::kWaiting, Clock::now() + bound)) {}
BoundedWait::~BoundedWait() {
  PutBack(found_);
}

WaitingForOthers::WaitingForOthers() : found_(Set(FoundState::kWaitingForOthers)) {}
WaitingForOthers::~WaitingForOthers() {
  PutBack(found_);
}

void Sleep(const Context& ctx) {
  if (!ctx.HasDeadline() || ctx.Cancelled()) return;
  const auto deadline = ctx.Deadline();
  BoundedWait wait(deadline - Clock::now());
  if (!ctx.Cancellable()) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  while (!ctx.Cancelled() && Clock::now() < deadline)
    std::this_thread::sleep_until(std::min(deadline, Clock::now() + kCancelPoll));
}

bool Healthy(Clock::duration gap) {
  const auto now = Clock::now();
  std::lock_guard lock(registry.mutex);
  auto judged = [&](const ThreadState& t) {
    switch (t.kind) {
      case FoundState::kWaiting:
        return now <= t.deadline + gap;
      case FoundState::kWorking:
        return now - t.since <= gap;
      case FoundState::kWaitingForOthers:
        break;
    }
    // Excused while another thread of the activity is judged; alone, it waits for nothing.
    for (const auto& other : registry.threads)
      if (other.activity == t.activity && other.kind != FoundState::kWaitingForOthers) return true;
    return now - t.since <= gap;
  };
  for (const auto& t : registry.threads)
    if (t.activity != Activity::kNone && !judged(t)) return false;
  return true;
}

}  // namespace monitor::platform::progress
