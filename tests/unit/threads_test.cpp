// Every thread of the agent comes from StartThread: it starts with the registered signals
// blocked whatever the caller's mask, and leaves the caller's mask as it was. The stack a
// thread went deep into is given back below its frame, and what its frames hold stays.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/background.h"
#include "platform/memory.h"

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

// The pages of a deep call's frame, as the call left them (its array spans kDeepBytes).
struct DeepPages {
  std::uintptr_t low = 0, high = 0;  // whole pages inside the array, but its top
  bool on_stack = false;             // false where a sanitizer moved the array off the stack
};
constexpr std::size_t kDeepBytes = 96 * 1024;

__attribute__((noinline)) DeepPages TouchDeep() {
  volatile char deep[kDeepBytes];
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (std::size_t i = 0; i < kDeepBytes; i += 512) deep[i] = 1;
  DeepPages pages;
  const auto begin = reinterpret_cast<std::uintptr_t>(&deep[0]);
  pages.low = (begin + page - 1) & ~(page - 1);
  // The top 16 KiB are left out: the calls made after this one (the check's own) use them again.
  pages.high = ((begin + kDeepBytes) & ~(page - 1)) - 16 * 1024;
  pthread_attr_t attr;
  void* lowest = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getstack(&attr, &lowest, &size) == 0) {
      const auto stack = reinterpret_cast<std::uintptr_t>(lowest);
      pages.on_stack = begin >= stack && begin + kDeepBytes <= stack + size;
    }
    pthread_attr_destroy(&attr);
  }
  return pages;
}

// Resident pages of [low, high): 0 for a range no longer mapped.
std::size_t ResidentPages(const DeepPages& pages) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in_core((pages.high - pages.low) / page);
  if (mincore(reinterpret_cast<void*>(pages.low), pages.high - pages.low, in_core.data()) != 0) return 0;
  std::size_t resident = 0;
  for (unsigned char c : in_core) resident += c & 1;
  return resident;
}

// False where madvise is only a hint that is dropped (qemu-user before 8.1 ignores it).
bool MadviseGivesPagesBack() {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  static_cast<volatile char*>(p)[0] = 1;
  unsigned char in_core = 1;
  const bool gone =
      madvise(p, page, MADV_DONTNEED) == 0 && mincore(p, page, &in_core) == 0 && (in_core & 1) == 0;
  munmap(p, page);
  return gone;
}

TEST(Threads, ReturnStackPagesGivesBackWhatADeeperCallLeftAndKeepsTheFrames) {
  if (!MadviseGivesPagesBack()) GTEST_SKIP() << "madvise(MADV_DONTNEED) gives no pages back here";
  DeepPages pages;
  std::size_t before = 0, after = 0;
  bool frames_kept = false;
  auto started = platform::StartThread([&] {
    volatile std::uint64_t canary = 0x5eedf00dcafe1234;
    pages = TouchDeep();
    before = ResidentPages(pages);
    platform::memory::ReturnStackPages();
    after = ResidentPages(pages);
    frames_kept = canary == 0x5eedf00dcafe1234;
  });
  ASSERT_TRUE(started.ok()) << started.error.value_or("");
  started.value.join();
  if (!pages.on_stack) GTEST_SKIP() << "the deep frame is not on the thread's stack under this build";
  EXPECT_GT(before, 0u);
  EXPECT_EQ(after, 0u);
  EXPECT_TRUE(frames_kept);
}

TEST(Threads, AFinishedThreadLeavesNoDeepStackPagesBehind) {
  // glibc caches a finished thread's stack for the next one; what the thread touched deep down
  // must not stay resident with it.
  if (!MadviseGivesPagesBack()) GTEST_SKIP() << "madvise(MADV_DONTNEED) gives no pages back here";
  DeepPages pages;
  std::size_t before = 0;
  auto started = platform::StartThread([&] {
    pages = TouchDeep();
    before = ResidentPages(pages);
  });
  ASSERT_TRUE(started.ok()) << started.error.value_or("");
  started.value.join();
  if (!pages.on_stack) GTEST_SKIP() << "the deep frame is not on the thread's stack under this build";
  EXPECT_GT(before, 0u);
  EXPECT_EQ(ResidentPages(pages), 0u);
}

}  // namespace
}  // namespace monitor
