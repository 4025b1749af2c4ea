// Runs a cycle task as the cycle does, with a pass context of 35 s.
#pragma once

#include "platform/background.h"
#include "platform/context.h"

namespace monitor::testing {

using CycleTask = void (*)(platform::WaitGroup&, platform::ContextPtr);

// True when the task signalled its wait group within 2 s; a task that never does is left
// waiting on a thread of its own, so the test can still report it.
bool RunsToDone(CycleTask task);

}  // namespace monitor::testing
