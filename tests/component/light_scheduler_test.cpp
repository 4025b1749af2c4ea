// The light scheduler as the process entry starts it: the job runs by itself every 3 seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "agent/settings.h"
#include "agent/state.h"
#include "lights/job.h"
#include "support/fixtures.h"

namespace monitor {
namespace {

TEST(LightScheduler, RunsTheLightJobEveryThreeSeconds) {
  // Lives to the end of the process, like the scheduler that uses it.
  static testing::TempDir root;
  settings.root = root.path();
  testing::WriteScript(root / "opt/tool/velmor-gpio-set.sh",
                       "#!/bin/bash\necho \"$(date +%s) $*\" >> '" + (root / "gpio.log") + "'\n");
  DeviceId.Set("SER-0042\n");

  lights::StartLightScheduler();
  auto lines = [&] {
    std::string log = testing::ReadFile(root / "gpio.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  };
  ASSERT_TRUE(testing::Eventually([&] { return lines() >= 4; }, std::chrono::seconds(10)));

  std::istringstream log(testing::ReadFile(root / "gpio.log"));
  long secs[4];
  std::string led[4], state[4];
  for (int i = 0; i < 4; ++i) log >> secs[i] >> led[i] >> state[i];
  EXPECT_EQ(led[0] + state[0] + led[1] + state[1] + led[2] + state[2] + led[3] + state[3],
            "--sys0--net1--sys1--net0");
  EXPECT_EQ(secs[0] % 3, 0);
  EXPECT_EQ(secs[2] - secs[0], 3);
}

}  // namespace
}  // namespace monitor
