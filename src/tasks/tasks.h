// The three cycle tasks that each supervision pass runs side by side. Each signals wg done
// when it ends, on every way out. None watches the pass's end: ctx is the shutdown's context
// (platform::ShutdownContext), and the node info updates read the pass context themselves.
#pragma once

#include "platform/background.h"
#include "platform/context.h"

namespace monitor::tasks {

void Task_UpdateSystemInfo(platform::WaitGroup& wg, platform::ContextPtr ctx);
void Task_RestartInstruct(platform::WaitGroup& wg, platform::ContextPtr ctx);
void Task_UpdateSystemImge(platform::WaitGroup& wg, platform::ContextPtr ctx);

}  // namespace monitor::tasks
