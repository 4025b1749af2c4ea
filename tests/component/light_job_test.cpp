// The light job against a recording gpio tool and the simulated management server: the
// commands it runs, the phases it leaves and the alarms it sends. The rule that decides them
// is tabled in tests/unit/light_step_test.cpp.
#include "agent/light_job.h"

#include <gtest/gtest.h>

#include "expected/light_blinks.h"
#include "platform/background.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/server_test.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

class LightJobTest : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    settings.root = root_.path();
    // Records each call; fails the calls listed in the "failing" file.
    testing::WriteScript(root_ / "opt/tool/velmor-gpio-set.sh",
                         "#!/bin/bash\n"
                         "echo \"$*\" >> '" +
                             (root_ / "gpio.log") +
                             "'\n"
                             "grep -qxF -- \"$*\" '" +
                             (root_ / "failing") +
                             "' 2>/dev/null && exit 1\n"
                             "exit 0\n");
    DeviceId.Set("SER-0042\n");
  }

  // The commands of one run, as "sys net" states.
  std::string Run() {
    agent::UpdateLights();
    std::string log = testing::ReadFile(root_ / "gpio.log");
    testing::WriteFile(root_ / "gpio.log", "");
    return log;
  }

  testing::TempDir root_;
};

// The alarm body as the server receives it.
std::string AlarmBody(const std::string& name, const std::string& error) {
  return "{\n\t\"alarm_name\":\"" + name + "\",\n\t\"alarm_message\":\"" + error +
         "\",\n\t\"alarm_quirement\":\"SER-0042\",\n\t\"alarm_type\":\"" + error +
         "\",\n\t\"alarm_flag\":0\n}";
}

TEST_F(LightJobTest, BlinksBothLedsAndShowsTheRequests) {
  using namespace testing::light_blinks;
  for (const Scenario* scenario : {&kNoRequests, &kNetworkHeld}) {
    testing::SavedAgentState each_scenario;  // each from the process's starting phases
    int run = 0;
    for (const auto& step : scenario->steps) {
      ++run;
      Apply(step.before);
      EXPECT_EQ(Run(), step.commands) << scenario->name << ", run " << run;
    }
  }
  // Working commands report nothing and raise nothing.
  ASSERT_TRUE(platform::WaitIdle(10s));
  EXPECT_TRUE(server_.RequestsTo("/api/v1/alarm_info").empty());
}

TEST_F(LightJobTest, FailingCommandRaisesItsAlarmAndTheBlinkGoesOn) {
  struct Case {
    const char* failing;
    std::int64_t red, net;
    bool flag, flag_net;
    const char* commands;
    const char* alarm;
    bool flag_after, flag_net_after;
  };
  const Case cases[] = {
      {"--sys 2", 1, 0, true, true, "--sys 2\n--net 0\n",
       "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 2", false, false},
      {"--net 0", 0, 1, false, false, "--sys 0\n--net 0\n",
       "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 0", true, false},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    testing::WriteFile(root_ / "failing", std::string(c.failing) + "\n");
    Chang_Red = c.red;
    Chang_green_net = c.net;
    Flag = c.flag;
    Flag_net = c.flag_net;

    EXPECT_EQ(Run(), c.commands) << c.failing;
    EXPECT_EQ(Flag.load(), c.flag_after) << c.failing;
    EXPECT_EQ(Flag_net.load(), c.flag_net_after) << c.failing;

    ASSERT_TRUE(platform::WaitIdle(10s));
    auto alarms = server_.RequestsTo("/api/v1/alarm_info");
    ASSERT_EQ(alarms.size(), 1u) << c.failing;
    EXPECT_EQ(alarms[0].body, AlarmBody(c.alarm, "exit status 1")) << c.failing;
    // The job asks for no LED alarm of its own.
    EXPECT_EQ(Chang_Red.load(), c.red) << c.failing;
    EXPECT_EQ(Chang_green_net.load(), c.net) << c.failing;
  }
}

TEST_F(LightJobTest, SysZeroAlarmIsExactBytes) {
  testing::WriteFile(root_ / "failing", "--sys 0\n");
  Run();
  ASSERT_TRUE(platform::WaitIdle(10s));
  auto alarms = server_.RequestsTo("/api/v1/alarm_info");
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].body,
            "{\n\t\"alarm_name\":\"cmd.Run() failed with \n: \",\n\t\"alarm_message\":\"exit status 1\",\n\t"
            "\"alarm_quirement\":\"SER-0042\",\n\t\"alarm_type\":\"exit status 1\",\n\t\"alarm_flag\":0\n}");
  EXPECT_EQ(alarms[0].body.size(), 99u + 25 + 13 + 8 + 13);
  EXPECT_TRUE(Flag.load());
}

}  // namespace
}  // namespace monitor
