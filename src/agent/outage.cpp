#include "agent/agent.h"

namespace monitor::agent {

// 1: an outage was seen (or the process just started) and its end is not reported yet.
OutageStep NextOutageState(std::int64_t state, bool network_up) {
  if (state == 1) return network_up ? OutageStep{0, true} : OutageStep{1, false};
  return network_up ? OutageStep{0, false} : OutageStep{1, false};
}

}  // namespace monitor::agent
