// A whole simulated device for component tests of the agent core: tool scripts under a
// scratch root, stand-ins for the bare-name commands first in PATH, the management server
// in-process, and Settings/Timing pointed at them with short intervals; every process-wide
// variable is put back when it ends.
#pragma once

#include <string>
#include <vector>

#include "sim/server/management_server.h"
#include "support/agent_state.h"
#include "support/fixtures.h"

namespace monitor::testing {

class DeviceWorld {
 public:
  DeviceWorld();
  ~DeviceWorld();

  // Outcomes of the next reachability checks, in order ('1' answers, '0' does not); once
  // used up, every check answers.
  void SetPingPlan(const std::string& outcomes);
  // Replaces a tool script under /opt/tool/ or a stand-in in the bin folder.
  void WriteTool(const std::string& name, const std::string& body);
  void WriteBin(const std::string& name, const std::string& body);
  // Lines recorded by the stand-ins and tools ("name args...").
  std::vector<std::string> Calls() const;
  int PingCalls() const;

  // Declared first, so put back last: after the server and the folder are gone.
 private:
  SavedAgentState saved_;

 public:
  sim::ManagementServer server;
  const std::string& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string bin_;
  PathPrepend path_;
};

}  // namespace monitor::testing
