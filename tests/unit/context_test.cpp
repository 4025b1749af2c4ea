#include "platform/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/background.h"

namespace monitor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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
  const Context before = ShutdownContext();
  EXPECT_FALSE(before.HasDeadline());
  EXPECT_FALSE(before.Cancelled());
  EXPECT_FALSE(Ending());
  BeginEnding();
  EXPECT_TRUE(Ending());
  EXPECT_TRUE(before.Cancelled());
  EXPECT_TRUE(ShutdownContext().Cancelled());
}

}  // namespace
}  // namespace monitor::platform
