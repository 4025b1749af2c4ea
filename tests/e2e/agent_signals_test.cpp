// The sim agent's ends in real time: SIGUSR1, SIGUSR2, SIGQUIT and SIGHUP once the mappings
// are made (SIGTERM: the life test), a network that never answers, which keeps the agent
// in start-up, a signal while start-up's ping hangs, and a log pipe whose reader has gone.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/sim_world.h"

namespace monitor::e2e {
namespace {

struct SignalCase {
  int number;
  const char* name;
  const char* notify;  // the line's word for this signal
};

void PrintTo(const SignalCase& c, std::ostream* os) {
  *os << c.name << " " << c.notify;
}

class AgentSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(AgentSignal, EndsWithItsLineAfterRemovingTheMappingsInOrder) {
  SimWorld world;
  if (auto why = world.Prepare(); !why.empty()) GTEST_SKIP() << why;
  world.StartAgent();
  // The first pass maps 4001, 5001 and 2222; the signal comes after the third.
  auto mapped = [&] {
    auto ports = world.RouterPorts({"AddPortMapping", "AddAnyPortMapping", "Map"});
    return std::find(ports.begin(), ports.end(), 2222) != ports.end();
  };
  ASSERT_TRUE(testing::Eventually(mapped, 40s)) << world.Stderr();
  world.agent.Signal(GetParam().number);
  ASSERT_TRUE(world.agent.WaitEnd(20s));

  EXPECT_TRUE(WIFEXITED(*world.agent.status) && WEXITSTATUS(*world.agent.status) == 0) << *world.agent.status;
  const std::string err = world.Stderr();
  EXPECT_NE(err.find("**************signal.Notify**********\n"), std::string::npos);
  // The other activities go on until the process ends, so the line need not be the last.
  EXPECT_EQ(
      LinesShaped(err, std::string("**************signal.") + GetParam().notify + "=======>>> (0x%,0x%)"), 1u)
      << err;
  EXPECT_EQ(LinesShaped(err, "**************signal.Notify9=======>>> (0x%,0x%)"), 1u) << err;
  EXPECT_EQ(world.DeletedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001, 8080}))
      << testing::ReadFile(world.dir / "router.jsonl");
}

INSTANTIATE_TEST_SUITE_P(RegisteredSignals, AgentSignal,
                         ::testing::Values(SignalCase{SIGUSR1, "Usr1", "Notify2"},
                                           SignalCase{SIGUSR2, "Usr2", "Notify3"},
                                           SignalCase{SIGQUIT, "Quit", "Notify1"},
                                           SignalCase{SIGHUP, "Hup", "Notify1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentStartUp, NetworkThatNeverAnswersKeepsTheAgentWaitingWithNoLedCommand) {
  SimWorld world;
  if (auto why = world.Prepare(/*with_router=*/false); !why.empty()) GTEST_SKIP() << why;
  world.StartAgent({"VELMOR_SIM_NETWORK=down"});
  const std::string failed = "****************网络错误**************** exit status 1\n";
  auto failures = [&](const std::string& err) {
    std::size_t n = 0;
    for (auto at = err.find(failed); at != std::string::npos; at = err.find(failed, at + 1)) ++n;
    return n;
  };
  // A check every 3 s: four within about 12 s.
  ASSERT_TRUE(testing::Eventually([&] { return failures(world.Stderr()) >= 4; }, 30s)) << world.Stderr();

  const std::string err = world.Stderr();
  std::string expected = "开始初始化程序.....\n";
  for (std::size_t i = 0; i < failures(err); ++i) expected += failed;
  EXPECT_EQ(err, expected);
  EXPECT_TRUE(world.CallsOf("velmor-gpio-set.sh").empty());
  EXPECT_TRUE(world.CallsOf("velmor-device-get-id.sh").empty());
  EXPECT_GE(world.CallsOf("ping 127.0.0.1 -c 1 -W 5").size(), 4u);
  EXPECT_TRUE(world.server.Requests().empty());

  // No signal is registered yet: SIGTERM has its ordinary effect.
  world.agent.Signal(SIGTERM);
  ASSERT_TRUE(world.agent.WaitEnd(10s));
  EXPECT_TRUE(WIFSIGNALED(*world.agent.status) && WTERMSIG(*world.agent.status) == SIGTERM)
      << *world.agent.status;
  EXPECT_EQ(world.Stderr().find("signal.Notify"), std::string::npos);
}

// Whether the process has ended (gone, or a zombie its new parent has not reaped yet).
// A process that goes between the open and the read fails the read (ESRCH): it has ended too.
bool Ended(pid_t pid) {
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  }
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

pid_t PidIn(const std::string& file) {
  const std::string text = testing::ReadFile(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

class SignalInStartUp : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalInStartUp, EndsTheProcessByItAndLeavesNothingItStartedRunning) {
  SimWorld world;
  if (auto why = world.Prepare(/*with_router=*/false); !why.empty()) GTEST_SKIP() << why;
  world.StartAgent({"VELMOR_SIM_NETWORK=hang"});
  const std::string ping_file = world.dir / "device/ping.pid",
                    child_file = world.dir / "device/ping-child.pid";
  ASSERT_TRUE(testing::Eventually([&] { return PidIn(ping_file) > 0 && PidIn(child_file) > 0; }, 20s))
      << world.Stderr();
  const pid_t ping = PidIn(ping_file), child = PidIn(child_file);
  ASSERT_FALSE(Ended(ping));
  ASSERT_FALSE(Ended(child));

  world.agent.Signal(GetParam().number);
  ASSERT_TRUE(world.agent.WaitEnd(10s));
  EXPECT_TRUE(WIFSIGNALED(*world.agent.status) && WTERMSIG(*world.agent.status) == GetParam().number)
      << *world.agent.status;
  EXPECT_EQ(world.Stderr(), "开始初始化程序.....\n");
  EXPECT_TRUE(testing::Eventually([&] { return Ended(ping) && Ended(child); }, 5s))
      << "left running: ping " << (Ended(ping) ? "no" : "yes") << ", its child "
      << (Ended(child) ? "no" : "yes");
  // Whatever the test left, by PID.
  for (pid_t pid : {ping, child})
    if (!Ended(pid)) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(RegisteredSignals, SignalInStartUp,
                         ::testing::Values(SignalCase{SIGTERM, "Term", ""}, SignalCase{SIGHUP, "Hup", ""},
                                           SignalCase{SIGUSR1, "Usr1", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentLogPipe, ReaderGoneTheAgentGoesOnAndItsExitRemovesTheMappings) {
  SimWorld world;
  if (auto why = world.Prepare(); !why.empty()) GTEST_SKIP() << why;
  world.StartAgent({}, /*stderr_reader_gone=*/true);
  // Its first line already went to the pipe; the mappings' lines follow.
  auto mapped = [&] {
    auto ports = world.RouterPorts({"AddPortMapping", "AddAnyPortMapping", "Map"});
    return std::find(ports.begin(), ports.end(), 2222) != ports.end();
  };
  ASSERT_TRUE(testing::Eventually(mapped, 40s)) << "agent ended: " << (world.agent.Running() ? "no" : "yes");
  // The pass's line after its tasks started, then the allow-list request at its end.
  ASSERT_TRUE(testing::Eventually(
      [&] { return !world.server.RequestsTo("/api/cloud/v1/customNodeTactics").empty(); }, 40s));
  ASSERT_TRUE(world.agent.Running()) << *world.agent.status;

  world.agent.Signal(SIGTERM);
  ASSERT_TRUE(world.agent.WaitEnd(20s));
  EXPECT_TRUE(WIFEXITED(*world.agent.status) && WEXITSTATUS(*world.agent.status) == 0) << *world.agent.status;
  EXPECT_EQ(world.DeletedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001, 8080}))
      << testing::ReadFile(world.dir / "router.jsonl");
}

}  // namespace
}  // namespace monitor::e2e
