// The start-up sequence and supervision passes against a simulated device, server and an
// absent router, with the intervals shortened.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent/agent.h"
#include "platform/background.h"
#include "state/state.h"
#include "support/device_world.h"

namespace monitor::agent {
namespace {

using testing::DeviceWorld;

// Cuts the names out of the raw request bodies, in the order the server holds them. The name ends
// at the quote, comma, line break and tab before the alarm_message key, so a name that itself
// holds quotes or line breaks comes out whole. The 14 is the length of the opening marker. A body
// without both markers is passed over, so the result can be shorter than the list of requests.
std::vector<std::string> AlarmNames(const sim::ManagementServer& server) {
  std::vector<std::string> names;
  for (const auto& r : server.RequestsTo("/api/v1/alarm_info")) {
    auto start = r.body.find("\"alarm_name\":\"");
    auto end = r.body.find("\",\n\t\"alarm_message\"");
    if (start != std::string::npos && end != std::string::npos)
      names.push_back(r.body.substr(start + 14, end - start - 14));
  }
  return names;
}

long Count(const std::vector<std::string>& v, const std::string& x) {
  return std::count(v.begin(), v.end(), x);
}

class AgentCore : public ::testing::Test {
 protected:
  // Background tasks may still be talking to the simulated server, so they are waited for here,
  // before the fixture's destructor takes world down.
  void TearDown() override { platform::WaitIdle(std::chrono::seconds(10)); }
  DeviceWorld world;
};

TEST_F(AgentCore, StartUpWaitsForTheNetworkThenIdentifiesAndReports) {
  // Each 0 is one failed ping, and once the plan is used up the ping answers. Four failures and
  // the first answer make the five calls expected below.
  world.SetPingPlan("0000");
  // The failing command gives the alarm its content: its exit status 1 appears both in the message
  // and in the type.
  world.WriteBin("manage", "exit 1");
  ::testing::internal::CaptureStderr();
  init();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(world.PingCalls(), 5);
  EXPECT_EQ(Chang_Red.load(), 1);
  EXPECT_EQ(Chang_green_net.load(), 1);
  EXPECT_TRUE(Flag_port_mapping.load());
  // The stored identity keeps the line break of the command output, while the alarm body below
  // carries it without one.
  EXPECT_EQ(DeviceId.Get(), "SN20220602001\n");

  // Banners in order; the start time line carries a 19-character local time.
  auto first = err.find("开始初始化程序.....\n");
  auto ok = err.find("****************初始化程序成功********************\n");
  auto version = err.find("****************版本号：******************** velmor-monitor-v2.0.3 2022-06-02\n");
  auto time = err.find("启动时间：============>>> ");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(ok, std::string::npos);
  ASSERT_NE(version, std::string::npos);
  ASSERT_NE(time, std::string::npos);
  EXPECT_LT(first, ok);
  EXPECT_LT(ok, version);
  EXPECT_LT(version, time);
  EXPECT_EQ(err.at(time + std::string("启动时间：============>>> ").size() + 19), '\n');

  // The reports go out in the background after init has returned. Without these waits the at(0)
  // calls below could throw on an empty list.
  ASSERT_TRUE(world.server.WaitFor("/api/v1/facility/update", 1, std::chrono::seconds(5)));
  ASSERT_TRUE(world.server.WaitFor("/api/v1/alarm_info", 1, std::chrono::seconds(5)));
  auto alarm = world.server.RequestsTo("/api/v1/alarm_info").at(0);
  EXPECT_EQ(alarm.body,
            "{\n\t\"alarm_name\":\"Failed to execute command \n: \",\n\t\"alarm_message\":\"manage -clr "
            "-s:exit status "
            "1\",\n\t\"alarm_quirement\":\"SN20220602001\",\n\t\"alarm_type\":\"exit status "
            "1\",\n\t\"alarm_flag\":0\n}");
  auto update = world.server.RequestsTo("/api/v1/facility/update").at(0).body;
  EXPECT_NE(update.find("\"force_execute\": 2,"), std::string::npos) << update;
  EXPECT_NE(update.find("\"current_version\":\"2.1.0\""), std::string::npos) << update;
  // The node-info query ran for the identity the IPFS tool gave.
  EXPECT_EQ(world.server.RequestsTo("/api/cloud/v1/getNodeInfo/12D3KooWTestPeer").size(), 1u);
}

TEST_F(AgentCore, NoIpfsIdentitySkipsTheNodeInfoQuery) {
  // The tool succeeds but prints nothing, so this is the case of an empty identity and not of a
  // failed command.
  testing::WriteScript(world.root() + "/usr/bin/ipfs", "#!/bin/sh\nexit 0\n");
  init();
  // That a request is missing means something only after the background work has ended.
  platform::WaitIdle(std::chrono::seconds(10));
  EXPECT_TRUE(world.server.RequestsTo("/api/cloud/v1/getNodeInfo/").empty());
  EXPECT_EQ(IP_COUNT.load(), 0);
  EXPECT_TRUE(Address.Get().empty());
}

TEST_F(AgentCore, OutageIsReportedOnlyWhenTheNetworkAnswersAgain) {
  DeviceId.Set("SN20220602001\n");
  // The counter starts at 1, as if an earlier pass had already found the network down. Further
  // failed passes leave it at 1 and raise no alarm.
  std::int64_t outage = 1;
  world.SetPingPlan("000000000");  // three passes of three failed checks
  for (int pass = 0; pass < 3; ++pass) RunSupervisionPass(outage);
  EXPECT_EQ(outage, 1);
  EXPECT_EQ(world.PingCalls(), 9);
  platform::WaitIdle(std::chrono::seconds(10));
  EXPECT_EQ(Count(AlarmNames(world.server), "network_status_check"), 0);

  // The nine failures are used up, so this pass gets an answer: the counter falls from 1 to 0, and
  // that change sends the one alarm.
  RunSupervisionPass(outage);
  EXPECT_EQ(outage, 0);
  EXPECT_TRUE(Flag_port_mapping.load());  // no router: the mappings stay due
  platform::WaitIdle(std::chrono::seconds(10));
  EXPECT_EQ(Count(AlarmNames(world.server), "network_status_check"), 1);
}

TEST_F(AgentCore, TwoFailedChecksThenOneGoodCountAsUp) {
  DeviceId.Set("SN20220602001\n");
  std::int64_t outage = 0;
  // The third check answers, so the pass stops at three pings and the outage counter stays at 0.
  world.SetPingPlan("001");
  RunSupervisionPass(outage);
  EXPECT_EQ(outage, 0);
  EXPECT_EQ(world.PingCalls(), 3);
}

TEST_F(AgentCore, PassClearsEarlierRequestsAndStartsItsTasksUnderANewContext) {
  DeviceId.Set("SN20220602001\n");
  std::int64_t outage = 0;
  Chang_green_net = 1;  // raised before the pass: cleared at its step 5
  ::testing::internal::CaptureStderr();
  RunSupervisionPass(outage);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Chang_green_net.load(), 0);
  auto pass_ctx = ctx.Get();
  ASSERT_NE(pass_ctx, nullptr);
  // The pass has already spent part of its time limit, so the check asks only for more than 20
  // seconds left, not for an exact deadline.
  EXPECT_GT(pass_ctx->Deadline(), std::chrono::steady_clock::now() + std::chrono::seconds(20));
  EXPECT_NE(err.find("----------执行成功-----------> "), std::string::npos);
  // All three tasks queried the server's record, and the allow-list was fetched after them.
  EXPECT_EQ(world.server.RequestsTo("/api/v1/getDevopsInfo/SN20220602001").size(), 3u);
  // No WaitIdle comes before these counts: the pass has to see its tasks' queries and the fetch
  // through before it returns.
  EXPECT_EQ(world.server.RequestsTo("/api/cloud/v1/customNodeTactics").size(), 1u);
}

}  // namespace
}  // namespace monitor::agent
