// At the process's exit the commands still running are ended: the ordinary ones first, the
// update script (a limit past the command limit) last and with the longer grace; a command
// that ignores SIGTERM is killed after its grace; one started afterwards is ended at once, and
// no alarm goes out for what the end did.
// Each case is one process (the end is for good), so this file holds one test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "platform/background.h"
#include "platform/log.h"
#include "runner/runner.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/fixtures.h"
#include "wire/alarm.h"

namespace monitor::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ExitCommands, ShutdownEndsRunningCommandsUpdateScriptLast) {
  testing::SavedAgentState saved;
  timing.command_limit = 60s;
  testing::TempDir dir;
  const std::string log = dir.path() + "/order.log";
  auto traps = [&](const std::string& name, const std::string& on_term) {
    // The trap runs once the foreground wait is interrupted; the sleep is in the same group.
    return "trap '" + on_term + "' TERM; echo " + name + " started >> " + log + "; sleep 30 & wait";
  };
  platform::Result<std::string> ordinary, stubborn, update;
  std::thread a([&] {
    ordinary = runner::RunShell(traps("ordinary", "echo ordinary term >> " + log + "; exit 0"),
                                runner::Capture::Out);
  });
  std::thread b([&] { stubborn = runner::RunShell(traps("stubborn", ""), runner::Capture::Out); });
  std::thread c([&] {
    update = runner::Run("/bin/bash",
                         {"-c", traps("update", "echo update term >> " + log +
                                                    "; sleep 2; echo update done >> " + log + "; exit 0")},
                         runner::Capture::Out, runner::CommandContext(1800s));
  });
  // Three shells under an emulator on a loaded machine may take a while to start.
  ASSERT_TRUE(testing::Eventually([&] { return testing::ReadFile(log).size() >= 3 * 16; }, 30s));

  const auto start = Clock::now();
  ::testing::internal::CaptureStderr();
  ShutDownFor(SIGTERM);  // no gateway known: the signal line, then the commands
  ::testing::internal::GetCapturedStderr();
  const auto took = Clock::now() - start;
  a.join();
  b.join();
  c.join();

  // The update script had its grace to finish; the stubborn one was killed after its own.
  EXPECT_EQ(ordinary.error, std::nullopt);
  EXPECT_EQ(stubborn.error, "signal: killed");
  EXPECT_EQ(update.error, std::nullopt);
  std::string order = testing::ReadFile(log);
  order = order.substr(order.find("ordinary term"));
  EXPECT_EQ(order, "ordinary term\nupdate term\nupdate done\n");
  EXPECT_GE(took, 3s);   // the stubborn command's grace, then the update's 2 s of cleaning up
  EXPECT_LT(took, 20s);  // within the shutdown's bound, with room for a loaded machine

  // No alarm for a command the end killed (the light job would report its LED command).
  sim::ManagementServer server;
  ASSERT_TRUE(server.Start());
  settings.server_address = "127.0.0.1";
  settings.device_port = server.device_port();
  wire::Report("cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 0", "signal: killed", "SN1",
               "signal: killed");
  EXPECT_TRUE(platform::WaitIdle(10s));
  EXPECT_TRUE(server.RequestsTo("/api/v1/alarm_info").empty());

  // Nothing starts for long once the end has begun.
  const auto late = Clock::now();
  EXPECT_EQ(runner::RunShell("sleep 30", runner::Capture::Out).error, "signal: killed");
  EXPECT_LT(Clock::now() - late, 10s);
}

}  // namespace
}  // namespace monitor::agent
