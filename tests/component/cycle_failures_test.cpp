// The supervision cycle under scarce resources: each case runs in a fresh process of its own
// (a death test), whose descriptor table or address space is cut short.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "platform/background.h"
#include "records/queries.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/device_world.h"

namespace monitor::agent {
namespace {

using testing::DeviceWorld;

class CycleFailures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  void SetUp() override { DeviceId.Set("SN20220602001\n"); }
  void TearDown() override { platform::WaitIdle(std::chrono::seconds(10)); }
  DeviceWorld world;
};

// Opens /dev/null until the table is full; the descriptors stay open until they are closed.
std::vector<int> FillDescriptorTable() {
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  return held;
}

std::string Text(const std::optional<std::string>& failure) {
  return failure ? *failure : "none";
}

TEST_F(CycleFailures, PassWithoutDescriptorsFailsAndTheNextOneWorks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own to read memory";
#endif
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        rlimit low = limit;
        low.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &low);
        std::int64_t outage = 0;
        std::vector<int> held = FillDescriptorTable();
        std::string first = Text(RunGuardedPass(outage));
        for (int fd : held) ::close(fd);
        platform::WaitIdle(std::chrono::seconds(10));
        const auto fetched = world.server.RequestsTo("/api/cloud/v1/customNodeTactics").size();
        std::string second = Text(RunGuardedPass(outage));
        const auto fetched_after = world.server.RequestsTo("/api/cloud/v1/customNodeTactics").size();
        std::fprintf(stderr, "first: %s\nsecond: %s\nfetched: %zu then %zu\n", first.c_str(), second.c_str(),
                     fetched, fetched_after);
        std::fflush(stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "first: [^\n]*Too many open files\nsecond: none\nfetched: 0 then 1\n");
}

TEST_F(CycleFailures, PassWhoseServerIsDownIsNoFailure) {
  // Every request fails (nothing listens), but it left this host: a server that is down is
  // not the agent's fault and never restarts it.
  world.server.Stop();
  std::int64_t outage = 0;
  EXPECT_EQ(Text(RunGuardedPass(outage)), "none");
}

// The address space is cut to a little more than is in use: no 8 MiB thread stack fits, so
// no task can start. Every pass fails, and the fifth ends the process for a restart.
std::size_t VmSizeBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  return 0;
}

TEST_F(CycleFailures, TasksThatCannotStartEndTheProcessAfterFivePasses) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own mappings do not fit a cut address space";
#elif defined(__aarch64__)
  // The cross-built suite runs under qemu-user, whose own mappings count against the limit.
  GTEST_SKIP() << "an emulator's own mappings do not fit a cut address space";
#endif
  EXPECT_EXIT(
      {
        // The simulated server in this process could not start its threads either: an answer
        // on each port first, so that its threads are all up, then the requests go where
        // nothing listens.
        records::CheckVersion("velmor-device-os-img");
        records::GetIpCount("12D3KooWTestPeer");
        settings.device_port = settings.node_port = 9;
        rlimit cut{};
        cut.rlim_cur = cut.rlim_max = VmSizeBytes() + (4u << 20);
        ::setrlimit(RLIMIT_AS, &cut);
        RunSupervisionCycle(0);
      },
      ::testing::ExitedWithCode(1),
      "cannot start a background task: [^\n]*\n(.|\n)*supervision pass failed: a task could not be "
      "started\n(.|\n)*supervision pass failed 5 times in a row: exiting for a restart\n");
}

}  // namespace
}  // namespace monitor::agent
