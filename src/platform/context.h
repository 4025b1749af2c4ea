// The one way to stop a wait early: a Context is a deadline and a cancel. Server requests and
// router exchanges take one; whoever may have to stop them early holds a Cancel and hands out
// contexts made from it, and a wait never looks at more than the context it was given.
//
// Who makes them:
// - the shutdown: its cancel (ShutdownContext), requested by BeginEnding (background.h) as it
//   begins to end the commands (runner.h); its budget is the deadline of the router exchanges
//   that remove the mappings;
// - a supervision pass: its context (ContextWithTimeout), the pass's deadline and no cancel;
//   the tasks, none of which watches the pass's end, receive ShutdownContext instead;
// - the NAT layer: the cuts of its adds, its keeper, its healing and a search's late answers.
// A context made with neither (Context{}) has no deadline and is never cancelled. A command
// is bounded by its own time limit and a pause by its length: nothing cancels either.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace monitor::platform {

// The step of every wait that watches a cancel: how soon a cancel request is seen.
inline constexpr std::chrono::milliseconds kCancelPoll{20};

// A cancel request that any thread may make, once and for good; every context made from it
// (and every copy of one) sees it.
class Cancel {
 public:
  Cancel() : requested_(std::make_shared<std::atomic<bool>>(false)) {}
  void Request() const { requested_->store(true); }
  bool Requested() const { return requested_->load(); }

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
