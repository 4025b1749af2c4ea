#include "support/server_test.h"

#include "agent/state.h"
#include "platform/background.h"

namespace monitor::testing {

void ServerTest::SetUp() {
  ASSERT_TRUE(server_.Start());
  settings.server_address = "127.0.0.1";
  settings.device_port = server_.device_port();
  settings.node_port = server_.node_port();
  Chang_Red = 0;
  Chang_green_net = 0;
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

bool ServerTest::Dark() const {
  return Chang_Red.load() == 0 && Chang_green_net.load() == 0;
}
bool ServerTest::Lit() const {
  return Chang_Red.load() == 1 && Chang_green_net.load() == 1;
}

}  // namespace monitor::testing
