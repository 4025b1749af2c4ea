// Signals a cycle task's wait group when the task ends, however it ends.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/background.h"
#include "platform/log.h"

namespace monitor::tasks {

class DoneGuard {
 public:
  explicit DoneGuard(platform::WaitGroup& wg) : wg_(wg) {}
  DoneGuard(const DoneGuard&) = delete;
  DoneGuard& operator=(const DoneGuard&) = delete;
  ~DoneGuard() { wg_.Done(); }

 private:
  platform::WaitGroup& wg_;
};

// Runs an order task's body: the wait group is signalled however it ends, and an error that
// escapes is logged under the task's name instead of ending the thread.
template <class Body>
void RunLogged(platform::WaitGroup& wg, std::string_view name, Body&& body) {
  DoneGuard done(wg);
  try {
    body();
  } catch (const std::exception& e) {
    platform::log::Err(std::string(name) + ": " + e.what() + "\n");
  }
}

}  // namespace monitor::tasks
