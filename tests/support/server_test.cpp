/*
 * Ties each test to its own simulated server: SetUp starts it and points the settings at it, the
 * checks compare what it received and the LED variables, and TearDown stops it once the background
 * senders are idle. Alarms are sent in the background, so a check has to wait for idle before
 * reading them.
 */
#include "support/server_test.h"

#include <algorithm>

#include "platform/background.h"
#include "state/state.h"
#include "wire/alarm.h"

namespace monitor::testing {

void ServerTest::SetUp() {
  ASSERT_TRUE(server_.Start());
  settings.server_address = "127.0.0.1";
  settings.device_port = server_.device_port();
  settings.node_port = server_.node_port();
}

void ServerTest::TearDown() {
  EXPECT_TRUE(platform::WaitIdle(idle_limit_));
  server_.Stop();
}

std::vector<std::string> ServerTest::Bodies(std::string_view path, std::string_view must_hold) const {
  std::vector<std::string> bodies;
  for (const auto& r : server_.RequestsTo(path))
    if (r.body.find(must_hold) != std::string::npos) bodies.push_back(r.body);
  return bodies;
}

// path_ is built from dir_, so dir_ must stay declared before it.
ToolRoot::ToolRoot(const std::map<std::string, std::string>& tools) : path_(dir_ / "bin") {
  for (const auto& [relative, content] : tools) WriteScript(dir_ / relative, content);
  settings.root = dir_.path();
}

void ServerTest::ExpectAlarmsAndLights(const std::vector<Alarm>& wanted_alarms, std::int64_t red,
                                       std::int64_t net) {
  ASSERT_TRUE(platform::WaitIdle(idle_limit_));
  std::vector<std::string> bodies = AlarmBodies(), wanted;
  for (const auto& a : wanted_alarms) wanted.push_back(wire::AlarmBody(a[0], a[1], a[2], a[3]));
  // Both sides are sorted because arrival order is not fixed; a duplicate or extra alarm still
  // fails the comparison.
  std::sort(bodies.begin(), bodies.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(bodies, wanted);
  EXPECT_EQ(Chang_Red.load(), red);
  EXPECT_EQ(Chang_green_net.load(), net);
}

// Not the opposite of Lit: with just one of the two requests set, both are false.
bool ServerTest::Dark() const {
  return Chang_Red.load() == 0 && Chang_green_net.load() == 0;
}
bool ServerTest::Lit() const {
  return Chang_Red.load() == 1 && Chang_green_net.load() == 1;
}

}  // namespace monitor::testing
