// Every thread of the agent comes from StartThread: it starts with the registered signals
// blocked whatever the caller's mask, and leaves the caller's mask as it was.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/background.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

bool AllRegisteredBlocked() {
  sigset_t current;
  pthread_sigmask(SIG_BLOCK, nullptr, &current);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2})
    if (sigismember(&current, sig) != 1) return false;
  return true;
}

// Runs check with none of the signals blocked in the calling thread, as the process entry
// starts; restores the caller's mask after.
template <class Check>
void WithNothingBlocked(Check check) {
  sigset_t none, old;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, &old);
  check();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(Threads, StartThreadBlocksTheRegisteredSignalsInTheNewThreadOnly) {
  WithNothingBlocked([] {
    bool blocked = false;
    auto started = platform::StartThread([&] { blocked = AllRegisteredBlocked(); });
    ASSERT_TRUE(started.ok()) << started.error.value_or("");
    ASSERT_TRUE(started.value.joinable());
    started.value.join();
    EXPECT_TRUE(blocked);
    sigset_t after;
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);  // the caller's mask is back
  });
}

TEST(Threads, GoRunsTheTaskDetachedWithTheSignalsBlockedAndCountsIt) {
  WithNothingBlocked([] {
    std::atomic<int> blocked{-1};
    std::atomic<bool> release{false};
    ASSERT_TRUE(platform::Go([&] {
      blocked = AllRegisteredBlocked() ? 1 : 0;
      while (!release) std::this_thread::sleep_for(1ms);
    }));
    EXPECT_GE(platform::TasksInFlight(), 1);
    EXPECT_FALSE(platform::WaitIdle(50ms));  // still running
    release = true;
    EXPECT_TRUE(platform::WaitIdle(10s));
    EXPECT_EQ(blocked.load(), 1);
    EXPECT_EQ(platform::TasksInFlight(), 0);
  });
}

}  // namespace
}  // namespace monitor
