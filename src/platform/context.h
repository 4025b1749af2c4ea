// The one way to stop a wait early: a Context is a deadline and a cancel. Every bounded wait
// takes one: server requests, router exchanges, commands and pauses. Whoever may have to stop
// them early holds a Cancel and hands out contexts made from it, and a wait never looks at
// more than the context it was given.
//
// Who makes them, and which cancel each wait carries:
// - the shutdown: its cancel (ShutdownContext), requested by BeginEnding (background.h) as it
//   begins to end the commands. Every command carries it (runner::CommandContext, the
//   command's time limit as the deadline): the runner reads it as the command starts, and a
//   command already running is ended by the shutdown in its order, never by the cancel. The
//   tasks receive it, as none of them watches the pass's end. The shutdown's router work
//   (nat::StopChanges, ClosePinhole, RemoveMappings) carries the shutdown's budget as its
//   deadline and no cancel: the shutdown's own is requested as it begins, and would cut the
//   removal at once;
// - a supervision pass: its context (ContextWithTimeout), the pass's deadline and no cancel,
//   which the node info updates read;
// - the NAT layer: the cuts of its adds, its keeper, its healing and a search's late answers;
// - pauses (progress::Sleep): the pass's pause, the start-up's waits for the network, a
//   mapping's retry pause and the schedule's steps wait for DeadlineIn(their length), which
//   nothing cancels (a pass's pause ended by the shutdown would only start a new pass while
//   the process ends).
// A context made with neither (Context{}) has no deadline and is never cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace monitor::platform {

// The step of every wait that watches a cancel: how soon a cancel request is seen.
inline constexpr std::chrono::milliseconds kCancelPoll{20};

// A cancel request that any thread may make, once and for good; every context made from it
// (and every copy of one) sees it. Only tests take one back (background.h: UndoEndingForTests).
class Cancel {
 public:
  Cancel() : requested_(std::make_shared<std::atomic<bool>>(false)) {}
  void Request() const { requested_->store(true); }
  bool Requested() const { return requested_->load(); }
  // The request taken back, for every context made from it; for tests alone.
  void WithdrawForTests() const { requested_->store(false); }

 private:
  friend class Context;
  std::shared_ptr<std::atomic<bool>> requested_;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  explicit Context(Clock::time_point deadline) : deadline_(deadline) {}
  explicit Context(const Cancel& cancel, Clock::time_point deadline = Clock::time_point::max())
      : deadline_(deadline), cancel_(cancel.requested_) {}

  // time_point::max() when it has none.
  Clock::time_point Deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  bool Cancelled() const { return cancel_ != nullptr && cancel_->load(); }
  bool Cancellable() const { return cancel_ != nullptr; }

  // The same cancel with the earlier of both deadlines.
  Context WithDeadline(Clock::time_point deadline) const {
    Context out = *this;
    if (deadline < out.deadline_) out.deadline_ = deadline;
    return out;
  }
  // The same cancel and no deadline.
  Context WithoutDeadline() const {
    Context out = *this;
    out.deadline_ = Clock::time_point::max();
    return out;
  }

 private:
  Clock::time_point deadline_ = Clock::time_point::max();
  std::shared_ptr<const std::atomic<bool>> cancel_;
};

// The pass context as the shared state holds it (state.h: ctx) and the tasks receive it.
using ContextPtr = std::shared_ptr<const Context>;

// A deadline timeout from now, and nothing that cancels it earlier.
inline Context DeadlineIn(Context::Clock::duration timeout) {
  return Context(Context::Clock::now() + timeout);
}

// A pass's context: its deadline, timeout from now; nothing cancels it earlier.
inline ContextPtr ContextWithTimeout(std::chrono::milliseconds timeout) {
  return std::make_shared<const Context>(DeadlineIn(timeout));
}

// The shutdown's context: no deadline, and the cancel the shutdown requests once it has begun
// (BeginEnding). What works outside a pass's deadline receives it.
const Context& ShutdownContext();

}  // namespace monitor::platform
