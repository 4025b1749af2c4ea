// The scheduler in real time. Schedulers cannot be stopped, so each test keeps what its job
// touches alive through shared pointers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/cron.h"
#include "support/fixtures.h"

namespace monitor {
namespace {

namespace cron = platform::cron;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

struct Runs {
  std::mutex mutex;
  std::vector<Clock::time_point> starts;
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};

  std::size_t Count() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lock(mutex);
    return starts;
  }
};

// Milliseconds past the whole second; runs may start late by scheduling, never early.
long FractionMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t -
                                                               std::chrono::floor<std::chrono::seconds>(t))
      .count();
}

TEST(CronScheduler, RunsAtWholeSecondsThatAreMultiplesOfThree) {
  auto runs = std::make_shared<Runs>();
  auto parsed = cron::Parse("*/3 * * * * ?");
  ASSERT_TRUE(parsed.value);
  auto started = Clock::now();
  cron::Start(parsed.value, [runs] {
    std::lock_guard lock(runs->mutex);
    runs->starts.push_back(Clock::now());
  });
  ASSERT_TRUE(testing::Eventually([&] { return runs->Count() >= 2; }, 10s));

  auto starts = runs->Starts();
  // The first run is the first multiple of three after the start, not the start itself.
  EXPECT_GT(starts[0], started);
  EXPECT_LE(starts[0] - started, 3s + 500ms);
  for (auto t : {starts[0], starts[1]}) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
    EXPECT_EQ(secs % 3, 0);  // the local zone's offset is whole minutes, so UTC seconds tell
    EXPECT_LT(FractionMs(t), 300);
  }
  auto gap = std::chrono::floor<std::chrono::seconds>(starts[1]) -
             std::chrono::floor<std::chrono::seconds>(starts[0]);
  EXPECT_EQ(gap, 3s);
}

TEST(CronScheduler, RunThatComesDueWhileThePreviousIsGoingIsSkipped) {
  auto runs = std::make_shared<Runs>();
  auto parsed = cron::Parse("* * * * * *");
  ASSERT_TRUE(parsed.value);
  cron::Start(parsed.value, [runs] {
    int now = ++runs->in_flight;
    int most = runs->most_in_flight.load();
    while (now > most && !runs->most_in_flight.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard lock(runs->mutex);
      runs->starts.push_back(Clock::now());
    }
    std::this_thread::sleep_for(1500ms);  // outlasts the next activation, not the one after
    --runs->in_flight;
  });
  ASSERT_TRUE(testing::Eventually([&] { return runs->Count() >= 3; }, 10s));

  auto starts = runs->Starts();
  EXPECT_EQ(runs->most_in_flight.load(), 1);
  for (std::size_t i = 1; i < 3; ++i) {
    auto gap = std::chrono::floor<std::chrono::seconds>(starts[i]) -
               std::chrono::floor<std::chrono::seconds>(starts[i - 1]);
    EXPECT_EQ(gap, 2s) << "run " << i;
    EXPECT_LT(FractionMs(starts[i]), 300);
  }
}

}  // namespace
}  // namespace monitor
