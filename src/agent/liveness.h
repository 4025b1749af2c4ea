// What keeps the long-lived activities going: a failed pass or run is logged and the activity
// goes on with the next one; an activity that fails again and again ends the process with a
// failure status, so that the service manager starts a fresh one.
#pragma once

#include <atomic>
#include <string>

namespace monitor::agent {

// Failures of one activity in a row. Safe to use from several threads.
class FailureStreak {
 public:
  // limit: the failures in a row after which the process ends.
  FailureStreak(std::string activity, int limit) : activity_(std::move(activity)), limit_(limit) {}
  void Succeeded();
  // Logs "<activity> failed: <what>"; the limit-th failure in a row ends the process.
  void Failed(const std::string& what);

 private:
  std::string activity_;
  int limit_;
  std::atomic<int> in_a_row_{0};
};

// Logs why, removes the mappings and ends the commands as the signal shutdown does, and exits
// with status 1.
[[noreturn]] void EndForRestart(const std::string& why);

}  // namespace monitor::agent
