#include "platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/background.h"
#include "platform/progress.h"
#include "support/agent_state.h"

namespace monitor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// What Deadline() returns for a context that has none.
constexpr auto kNone = Clock::time_point::max();

TEST(Context, DerivedContextsKeepTheEarlierDeadlineAndShareTheCancel) {
  const auto now = Clock::now();
  Cancel cancel;
  const struct {
    std::string name;
    Context context;
    Clock::time_point deadline;
    bool cancellable;
  } cases[] = {
      {"none", Context{}, kNone, false},
      {"deadline only", Context(now + 5s), now + 5s, false},
      {"a later deadline does not extend it", Context(now + 5s).WithDeadline(now + 9s), now + 5s, false},
      {"an earlier one shortens it", Context(cancel, now + 5s).WithDeadline(now + 1s), now + 1s, true},
      {"no deadline: the new one", Context(cancel).WithDeadline(now + 2s), now + 2s, true},
      {"deadline dropped, cancel kept", Context(cancel, now + 5s).WithoutDeadline(), kNone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.context.Deadline(), c.deadline);
    EXPECT_EQ(c.context.HasDeadline(), c.deadline != kNone);
    EXPECT_EQ(c.context.Cancellable(), c.cancellable);
    EXPECT_FALSE(c.context.Cancelled());
  }
  // Requested after the contexts were made and copied: every one made from it sees it, the
  // others never do.
  cancel.Request();
  for (const auto& c : cases) EXPECT_EQ(c.context.Cancelled(), c.cancellable) << c.name;
  EXPECT_FALSE(Context(Cancel()).Cancelled());  // another cancel is not this one
}

TEST(Context, TheShutdownsContextIsCancelledOnceTheShutdownBegins) {
  testing::SavedAgentState saved;  // the cancel taken back for the tests after this one
  const Context before = ShutdownContext();
  EXPECT_FALSE(before.HasDeadline());
  EXPECT_FALSE(before.Cancelled());
  EXPECT_FALSE(ShutdownContext().Cancelled());
  BeginEnding();
  EXPECT_TRUE(before.Cancelled());
  EXPECT_TRUE(ShutdownContext().Cancelled());
}

// Rows with a 30 s deadline can meet their upper bound only if the cancel ends the pause. A
// context without a deadline must return at once, even though nothing cancels it.
TEST(Context, APauseEndsAtTheDeadlineOrAtTheCancel) {
  Cancel requested;
  requested.Request();
  const struct {
    std::string name;
    std::function<Context(Cancel&, Clock::time_point)> make;
    bool cancel_midway;
    Clock::duration at_least, less_than;
  } cases[] = {
      {"the deadline, nothing cancels", [](Cancel&, auto t) { return Context(t + 300ms); }, false, 300ms, 5s},
      {"a cancel never requested", [](Cancel& c, auto t) { return Context(c, t + 300ms); }, false, 300ms, 5s},
      {"cancelled already", [&](Cancel&, auto t) { return Context(requested, t + 30s); }, false, 0s, 1s},
      {"cancelled midway", [](Cancel& c, auto t) { return Context(c, t + 30s); }, true, 300ms, 5s},
      {"a deadline passed", [](Cancel&, auto t) { return Context(t - 1s); }, false, 0s, 1s},
      {"no deadline: no pause", [](Cancel& c, auto) { return Context(c); }, false, 0s, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cancel cancel;
    // Taken before the context is made and the thread started, so both 300 ms delays count from
    // this moment or later and the lower bound holds.
    const auto start = Clock::now();
    const Context ctx = c.make(cancel, start);
    std::thread midway([&] {
      if (!c.cancel_midway) return;
      std::this_thread::sleep_for(300ms);
      cancel.Request();
    });
    progress::Sleep(ctx);
    const auto took = Clock::now() - start;
    // The thread refers to this round's locals, so it has to end before they go.
    midway.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.less_than);
  }
}

TEST(Context, APauseIsABoundedWaitForTheWatchdog) {
  progress::Member member(progress::Activity::kCycle);
  std::atomic<bool> healthy_midway{false};
  // Midway the thread has not worked for longer than the gap, yet it is within its bound.
  std::thread watch([&] {
    // At 500 ms the pause has run five times the 100 ms gap but has about a second left of its
    // 1500 ms, so only its announced bound can keep the check healthy.
    std::this_thread::sleep_for(500ms);
    healthy_midway = progress::Healthy(100ms);
  });
  progress::Sleep(DeadlineIn(1500ms));
  watch.join();
  EXPECT_TRUE(healthy_midway);
}

}  // namespace
}  // namespace monitor::platform
