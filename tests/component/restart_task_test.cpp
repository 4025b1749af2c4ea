// The restart task against the simulated management server and a recording `reboot`, which
// never reboots anything.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/background.h"
#include "platform/context.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/agent_state.h"
#include "support/fixtures.h"
#include "support/task_run.h"
#include "tasks/tasks.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

// Each case scripts the server's order and the exit status of the fake `reboot`, runs the task
// once, then compares four traces: the recorded calls, the query, the alarm and the two light
// counters.
TEST(RestartTask, RebootsOnlyOnOrderOneAndReportsItsFailure) {
  testing::SavedAgentState saved;
  testing::TempDir dir;
  // Puts the folder first in PATH, so that `reboot` looked up by name finds the script below;
  // without it order 1 could reach the machine's own command.
  testing::PathPrepend path(dir / "bin");
  // The script reads its exit status from a file at each call, so one script serves every case. It
  // logs "reboot " and then its arguments: a call without any leaves "reboot \n", trailing space
  // included.
  testing::WriteScript(dir / "bin/reboot", "#!/bin/bash\necho \"reboot $*\" >> '" + (dir / "reboot.log") +
                                               "'\n"
                                               "exit $(cat '" +
                                               (dir / "status") + "')\n");
  sim::ManagementServer server;
  ASSERT_TRUE(server.Start());
  settings.server_address = "127.0.0.1";
  settings.device_port = server.device_port();
  settings.node_port = server.node_port();
  // The blanks and the newline are deliberate: the query path and the alarm below must hold the
  // bare SER-0042.
  DeviceId.Set("  SER-0042\n");

  struct Case {
    const char* name;
    int status;
    const char* devops;
    int reboot_status;
    const char* reboots;  // the recorded calls
    const char* alarm;    // the whole alarm body, or empty for none
    std::int64_t red;
  };
  // The 404 case carries a body that orders a reboot, which shows that the status is judged before
  // the body.
  const Case cases[] = {
      {"order 0", 200, R"({"datas":{"execute":0}})", 0, "", "", 0},
      {"order 1", 200, R"({"datas":{"execute":1}})", 0, "reboot \n", "", 0},
      {"order 2", 200, R"({"datas":{"execute":2}})", 0, "", "", 0},
      {"order 3", 200, R"({"datas":{"execute":3}})", 0, "", "", 0},
      {"no reply record", 404, R"({"datas":{"execute":1}})", 0, "", "", 0},
      {"reboot fails", 200, R"({"datas":{"execute":1}})", 1, "reboot \n",
       "{\n\t\"alarm_name\":\"Failed to execute command \n: \",\n\t\"alarm_message\":\"exit status 1\",\n\t"
       "\"alarm_quirement\":\"SER-0042\",\n\t\"alarm_type\":\"exit status 1\",\n\t\"alarm_flag\":0\n}",
       1},
  };
  for (const auto& c : cases) {
    // Replies decode on top of the record: every case starts from the empty one.
    testing::SavedAgentState each_case;
    // The server outlives the cases: uncleared, the second case would count two queries instead of
    // one.
    server.ClearRequests();
    testing::WriteFile(dir / "reboot.log", "");
    testing::WriteFile(dir / "status", std::to_string(c.reboot_status));
    server.SetDevopsInfo({c.status, c.devops});

    EXPECT_TRUE(testing::RunsToDone(tasks::Task_RestartInstruct)) << c.name;
    // Alarms are sent in the background, so the requests are complete only once that work is idle.
    ASSERT_TRUE(platform::WaitIdle(10s));

    EXPECT_EQ(testing::ReadFile(dir / "reboot.log"), c.reboots) << c.name;
    auto queries = server.RequestsTo("/api/v1/getDevopsInfo/");
    ASSERT_EQ(queries.size(), 1u) << c.name;
    EXPECT_EQ(queries[0].path, "/api/v1/getDevopsInfo/SER-0042");
    auto alarms = server.RequestsTo("/api/v1/alarm_info");
    if (*c.alarm) {
      ASSERT_EQ(alarms.size(), 1u) << c.name;
      EXPECT_EQ(alarms[0].body, c.alarm);
    } else {
      EXPECT_TRUE(alarms.empty()) << c.name;
    }
    EXPECT_EQ(Chang_Red.load(), c.red) << c.name;
    EXPECT_EQ(Chang_green_net.load(), 0) << c.name;
  }
}

}  // namespace
}  // namespace monitor
