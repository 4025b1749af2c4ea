#include "agent/liveness.h"

#include <unistd.h>

#include "agent/agent.h"
#include "platform/log.h"
#include "state/status.h"

namespace monitor::agent {

void FailureStreak::Succeeded() {
  in_a_row_ = 0;
  status::StreakCounted(activity_, 0, limit_);
}

void FailureStreak::Failed(const std::string& what) {
  platform::log::Err(activity_ + " failed: " + what + "\n");
  const int failures = ++in_a_row_;
  status::StreakCounted(activity_, failures, limit_);
  if (failures >= limit_)
    EndForRestart(activity_ + " failed " + std::to_string(failures) + " times in a row");
}

void EndForRestart(const std::string& why) {
  platform::log::Err(why + ": exiting for a restart\n");
  // A fresh agent may never reach the router again (a unit stopped before the restart, a start
  // that never gets past start-up): nothing of this one stays forwarded.
  LeaveNothingBehind();
  // Other activities may still run: no static destructors.
  _exit(1);
}

}  // namespace monitor::agent
