// Whether the long-lived activities make progress, for the service manager's watchdog. Every
// wait in the agent is bounded: a thread that works for an activity is healthy while it is in
// a wait that has not passed its bound, or has come out of one no longer than
// the given gap ago. A thread that waits for others of its activity (a pass waiting for
// its tasks) is judged through them. So a pass inside a 30-minute update script is healthy, and
// a pass stuck past every bound is not.
#pragma once

#include <chrono>

#include "platform/context.h"

namespace monitor::platform::progress {

enum class Activity { kNone, kCycle, kLights };

// The activity the calling thread works for (kNone: not judged). Go hands it on to the tasks
// it starts.
Activity Current();

// The calling thread works for activity while this lives.
class Member {
 public:
  explicit Member(Activity activity);
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

 private:
  Activity previous_;
  bool outermost_;
};

// What the calling thread was doing when a wait began, put back as the wait ends: waits nest,
// and an inner wait's end leaves the outer one in force.
struct FoundState {
  enum Kind { kWorking, kWaiting, kWaitingForOthers } kind = kWorking;
  std::chrono::steady_clock::time_point deadline{};  // kWaiting
};

// The calling thread is in a wait that ends within bound. At its end the thread is as it found
// it (working, or in an outer wait with that wait's bound), and has just made progress.
class BoundedWait {
 public:
  explicit BoundedWait(std::chrono::steady_clock::duration bound);
  ~BoundedWait();
  BoundedWait(const BoundedWait&) = delete;
  BoundedWait& operator=(const BoundedWait&) = delete;

 private:
  FoundState found_;
};

// The calling thread waits for other threads of its activity, which are judged instead. At its
// end, as BoundedWait's.
class WaitingForOthers {
 public:
  WaitingForOthers();
  ~WaitingForOthers();
  WaitingForOthers(const WaitingForOthers&) = delete;
  WaitingForOthers& operator=(const WaitingForOthers&) = delete;

 private:
  FoundState found_;
};

// Waits as a bounded wait until ctx's deadline, or until its cancel is requested if it has
// one (seen within kCancelPoll); at once when it is cancelled already. A context without a
// deadline is no pause at all: nothing here waits without an end.
void Sleep(const Context& ctx);

// True while every thread working for an activity is within its bound, or out of its last
// bounded wait for no longer than gap.
bool Healthy(std::chrono::steady_clock::duration gap);

}  // namespace monitor::platform::progress
