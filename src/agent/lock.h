// One agent at a time: a lock file in the run folder, held (flock) for the agent's whole life.
// The kernel releases it when the process ends, however it ends, so nothing stops the service
// manager's restart after a crash; the running agent's PID is written in it.
#pragma once

#include <cstdint>
#include <string>

namespace monitor::agent {

struct AgentLock {
  int fd = -1;              // held while open (close-on-exec: no command inherits it)
  std::int64_t holder = 0;  // refused: the PID the lock file names, 0 if none
  std::string error;        // neither held nor refused: why
  bool Held() const { return fd >= 0; }
};

// Makes the folder if it is missing (mode 0755, its parents too), opens path (mode 0644), takes
// the lock without waiting (a status probe, which holds it for a moment, is given a few tries)
// and writes this process's PID into it.
AgentLock TakeAgentLock(const std::string& dir, const std::string& path);

struct LockProbe {
  bool held = false;     // an agent holds the lock
  std::int64_t pid = 0;  // the PID the file names
};
// For status, by any user that may read the file: takes the lock shared and at once lets it go.
LockProbe ProbeAgentLock(const std::string& path);

}  // namespace monitor::agent
