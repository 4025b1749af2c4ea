// The LED rule: what each run sets on the two LEDs from the light requests and the blink
// phases, and the alarm a failed command of that run raises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/light_job.h"
#include "expected/light_blinks.h"
#include "state/state.h"
#include "support/agent_state.h"
#include "wire/light_requests.h"

namespace monitor::agent {
namespace {

const std::string kSys0 = "cmd.Run() failed with \n: ";
const std::string kSys1 = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 1";
const std::string kSys2 = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 2";
const std::string kNet0 = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 0";
const std::string kNet1 = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 1";

TEST(LightStep, EachLedFromItsRequestAndPhase) {
  struct Case {
    std::int64_t red, net;
    bool flag, flag_net;
    int sys_state;
    bool flag_after;
    std::string sys_alarm;
    int net_state;
    bool flag_net_after;
    std::string net_alarm;
  };
  const Case cases[] = {
      // No requests: each LED takes the other state of its phase.
      {0, 0, false, false, 0, true, kSys0, 1, true, kNet1},
      {0, 0, true, true, 1, false, kSys1, 0, false, kNet0},
      {0, 0, true, false, 1, false, kSys1, 1, true, kNet1},
      {0, 0, false, true, 0, true, kSys0, 0, false, kNet0},
      // The system request shows only at the run that ends a state-0 phase.
      {1, 0, true, true, 2, false, kSys2, 0, false, kNet0},
      {1, 0, false, false, 0, true, kSys0, 1, true, kNet1},
      // The network request holds the network LED at 0 in either phase.
      {0, 1, false, false, 0, true, kSys0, 0, false, kNet0},
      {1, 1, true, false, 2, false, kSys2, 0, false, kNet0},
      {1, 1, false, true, 0, true, kSys0, 0, false, kNet0},
      // Only 1 is a system request; any value but 0 is a network request.
      {2, 0, true, false, 1, false, kSys1, 1, true, kNet1},
      {-1, 0, true, false, 1, false, kSys1, 1, true, kNet1},
      {0, 2, false, false, 0, true, kSys0, 0, false, kNet0},
      {0, -1, false, false, 0, true, kSys0, 0, false, kNet0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "red " << c.red << " net " << c.net << " Flag " << c.flag << " Flag_net " << c.flag_net);
    const LedStep sys = SystemLedStep(c.red, c.flag);
    EXPECT_EQ(sys.state, c.sys_state);
    EXPECT_EQ(sys.phase_after, c.flag_after);
    EXPECT_EQ(sys.alarm, c.sys_alarm);
    const LedStep net = NetworkLedStep(c.net, c.flag_net);
    EXPECT_EQ(net.state, c.net_state);
    EXPECT_EQ(net.phase_after, c.flag_net_after);
    EXPECT_EQ(net.alarm, c.net_alarm);
  }
}

// Runs after runs from the starting phases, with the requests raised and cleared through the
// setters between runs, as "sys net" commands.
TEST(LightStep, BlinkFollowsTheRequests) {
  using namespace testing::light_blinks;
  for (const Scenario* scenario : {&kNoRequests, &kSystemRaised, &kSystemCleared, &kNetworkHeld}) {
    testing::SavedAgentState each_scenario;  // the requests each start from none
    bool flag = false, flag_net = false;     // the process's starting phases
    int run = 0;
    for (const auto& step : scenario->steps) {
      ++run;
      Apply(step.before);
      const LedStep sys = SystemLedStep(Chang_Red, flag);
      flag = sys.phase_after;
      const LedStep net = NetworkLedStep(Chang_green_net, flag_net);
      flag_net = net.phase_after;
      EXPECT_EQ("--sys " + std::to_string(sys.state) + "\n--net " + std::to_string(net.state) + "\n",
                step.commands)
          << scenario->name << ", run " << run;
    }
  }
}

}  // namespace
}  // namespace monitor::agent
