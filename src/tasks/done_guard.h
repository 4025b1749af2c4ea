// Signals a cycle task's wait group when the task ends, however it ends.
#pragma once

#include "platform/background.h"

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

}  // namespace monitor::tasks
