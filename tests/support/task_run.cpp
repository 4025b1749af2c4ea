/*
 * Hands a task a wait group holding one count and reports whether it was released in time.
 */
#include "support/task_run.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/fixtures.h"

namespace monitor::testing {

bool RunsToDone(CycleTask task) {
  using namespace std::chrono_literals;
  // Shared with the detached thread, which may outlive this call.
  auto wg = std::make_shared<platform::WaitGroup>();
  wg->Add(1);
  task(*wg, platform::ContextWithTimeout(35s));
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread([wg, done] {
    wg->Wait();
    *done = true;
  }).detach();
  return Eventually([&] { return done->load(); }, 2s);
}

}  // namespace monitor::testing
