// The watchdog's rules: how often it notifies for a given $WATCHDOG_USEC, and how long a thread
// is judged healthy around a bounded wait (the progress gap is a grace past each bound).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/notify.h"
#include "platform/progress.h"

namespace monitor::platform {
namespace {

using namespace std::chrono_literals;

TEST(WatchdogInterval, IsAThirdOfTheServiceManagersWithAFloor) {
  struct Case {
    const char* usec;
    std::optional<std::chrono::microseconds> every;
  };
  const Case cases[] = {
      {"60000000", 20s},    // the unit's 60 s: three notifications per period
      {"900000", 300ms},    //
      {"300000", 100ms},    // a third is the floor itself
      {"299999", 100ms},    // below: the floor
      {"3", 100ms},         // never a busy loop
      {"0", std::nullopt},  // no watchdog
      {"-60000000", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},  // unset
  };
  for (const auto& c : cases)
    EXPECT_EQ(notify::WatchdogInterval(c.usec), c.every) << (c.usec ? c.usec : "(unset)");
}

TEST(Progress, BoundedWaitIsHealthyUntilTheGapPastItsBound) {
  progress::Member member(progress::Activity::kCycle);
  const auto gap = 1000ms;
  {
    progress::BoundedWait wait(50ms);
    EXPECT_TRUE(progress::Healthy(gap));
    std::this_thread::sleep_for(300ms);  // past the bound, inside the grace
    EXPECT_TRUE(progress::Healthy(gap));
    std::this_thread::sleep_for(1000ms);  // past bound and gap
    EXPECT_FALSE(progress::Healthy(gap));
  }
  // Out of the wait: working, judged from now on.
  EXPECT_TRUE(progress::Healthy(gap));
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(progress::Healthy(gap));
}

// An inner wait's end leaves the outer wait's bound in force: a thread still inside a long
// wait stays healthy past the gap, and is judged by the outer bound alone.
TEST(Progress, BoundedWaitsNest) {
  progress::Member member(progress::Activity::kCycle);
  const auto gap = 300ms;
  {
    progress::BoundedWait outer(1500ms);
    { progress::BoundedWait inner(10ms); }
    std::this_thread::sleep_for(700ms);  // past the inner bound and the gap: the outer holds
    EXPECT_TRUE(progress::Healthy(gap));
    { progress::WaitingForOthers judged_by_others; }
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(progress::Healthy(gap));
    std::this_thread::sleep_for(1000ms);  // past the outer bound and the gap
    EXPECT_FALSE(progress::Healthy(gap));
  }
  EXPECT_TRUE(progress::Healthy(gap));  // out of the outer wait: working, judged from now
}

TEST(Progress, ThreadOfNoActivityIsNotJudged) {
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(progress::Healthy(10ms));
}

}  // namespace
}  // namespace monitor::platform
