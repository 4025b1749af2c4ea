// The agent's process-wide variables saved when a test begins and put back when it ends, so
// that no test leaves the next one in the same binary anything it changed. All of them: the
// agent state (state/state.h), the settings and intervals (state/settings.h) and the status
// record (state/status.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "state/records.h"
#include "state/settings.h"
#include "state/status.h"

namespace monitor {
namespace nat {
class Gateway;
}

namespace testing {

class SavedAgentState {
 public:
  SavedAgentState();
  // Puts every variable back; the test's background work must have ended by then.
  ~SavedAgentState();
  SavedAgentState(const SavedAgentState&) = delete;
  SavedAgentState& operator=(const SavedAgentState&) = delete;

 private:
  Settings settings_;
  Timing timing_;
  std::string device_id_;
  std::shared_ptr<nat::Gateway> nats_;
  std::int64_t ip_count_;
  std::vector<std::string> address_;
  Rspon resp_;
  std::string ssh_port_str_;
  std::string swarm_port_str_;
  std::string swarm_port_str_change_;
  std::string api_port_str_;
  std::string api_port_str_change_;
  bool flag_port_mapping_;
  std::int64_t one_times_;
  platform::ContextPtr ctx_;
  std::int64_t chang_red_;
  std::int64_t chang_green_net_;
  bool flag_;
  bool flag_net_;
  status::Record status_;
};

}  // namespace testing
}  // namespace monitor
