// Component tests against the simulated management server: the agent's process-wide
// variables put back as they were, the server started with the settings pointed at it, and the background
// senders waited for before a test ends, so none of them outlives it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/server/management_server.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/fixtures.h"

namespace monitor::testing {

// A scratch device root holding the given tools (paths relative to it), pointed at by
// settings.root, with its bin/ first in PATH while it lives.
class ToolRoot {
 public:
  explicit ToolRoot(const std::map<std::string, std::string>& tools);
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  PathPrepend path_;
};

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::chrono::milliseconds idle_limit = std::chrono::seconds(10))
      : idle_limit_(idle_limit) {}

  // Starts the server, points server_address, device_port and node_port at it.
  void SetUp() override;
  // Waits for the background senders, then stops the server; a fixture that overrides it
  // calls it first, before stopping what the senders may still talk to.
  void TearDown() override;

  // The bodies received so far at paths starting with path (that hold must_hold), in order
  // of arrival.
  std::vector<std::string> Bodies(std::string_view path, std::string_view must_hold = "") const;
  std::vector<std::string> AlarmBodies() const { return Bodies("/api/v1/alarm_info"); }
  bool Dark() const;
  bool Lit() const;

  using Alarm = std::array<std::string, 4>;  // name, message, quirement, type
  // Waits for the senders, then checks the alarms received (in any order, whole bodies) and
  // the LED requests.
  void ExpectAlarmsAndLights(const std::vector<Alarm>& wanted, std::int64_t red, std::int64_t net);

  SavedAgentState saved_;  // declared first: put back last
  sim::ManagementServer server_;

 private:
  std::chrono::milliseconds idle_limit_;
};

}  // namespace monitor::testing
