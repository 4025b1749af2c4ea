// The exit for a restart leaves nothing behind, as the signal shutdown does: against a router
// that grants only permanent leases (nothing would ever expire), an activity that fails its
// limit of times in a row removes the mappings in the shutdown's order and ends the commands
// it runs before the status 1. Each case ends a process of its own (a death test); the router
// is this process's, so its table is read after the child has gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/liveness.h"
#include "nat/nat.h"
#include "platform/background.h"
#include "runner/runner.h"
#include "sim/router/router.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"

namespace monitor::agent {
namespace {

using namespace std::chrono_literals;

struct ExitCase {
  const char* activity;
  int limit;
};

void PrintTo(const ExitCase& c, std::ostream* os) {
  *os << c.activity << " x" << c.limit;
}

class RestartExit : public ::testing::TestWithParam<ExitCase> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  sim::Router router;
  testing::TempDir dir;
};

TEST_P(RestartExit, RemovesTheMappingsAndEndsTheCommandsBeforeItsStatus) {
  sim::RouterOptions options;
  options.http_address = "127.0.0.9";  // the gateway the child names, with no NAT-PMP
  ASSERT_TRUE(router.Start(options));
  router.SetPermanentOnly(true);
  // The child runs this test again from its start: it keeps the parent's router and folder.
  ::setenv("VELMOR_TEST_IGD", router.RootUrl().c_str(), 0);
  ::setenv("VELMOR_TEST_DIR", dir.path().c_str(), 0);
  const std::string pid_file = dir.path() + "/command.pid";
  const ExitCase c = GetParam();

  EXPECT_EXIT(
      {
        settings.igd_url = std::getenv("VELMOR_TEST_IGD");
        settings.natpmp_gateway = "127.0.0.9";
        timing.command_limit = 60s;
        auto found = nat::DiscoverGateway(NatOptions());
        if (!found.value) _exit(3);
        for (std::uint16_t port : {4001, 5001, 2222})
          if (nat::AddPortMapping(*found.value, "tcp", port, "SN1", 30s).error) _exit(4);
        Nats.Set(found.value);
        const std::string file = std::string(std::getenv("VELMOR_TEST_DIR")) + "/command.pid";
        platform::Go(
            [file] { runner::RunShell("echo $$ > " + file + "; exec sleep 60", runner::Capture::None); });
        if (!testing::Eventually([&] { return !testing::ReadFile(file).empty(); }, 10s)) _exit(5);
        FailureStreak streak(c.activity, c.limit);
        for (int i = 0; i < c.limit; ++i) streak.Failed("no luck");
        _exit(6);  // not reached: the limit-th failure ends the process
      },
      ::testing::ExitedWithCode(1),
      std::string(c.activity) + " failed " + std::to_string(c.limit) +
          " times in a row: exiting for a restart\n");
  ::unsetenv("VELMOR_TEST_IGD");
  ::unsetenv("VELMOR_TEST_DIR");

  // The deletions as asked: 8080, never granted, is asked about first (its entry read, then a
  // deletion only when it names the device); one port per deletion.
  std::vector<std::int64_t> deleted;
  for (const auto& r : router.Requests())
    if ((r.action == "DeletePortMapping" || r.action == "GetSpecificPortMappingEntry") &&
        (deleted.empty() || deleted.back() != r.external_port))
      deleted.push_back(r.external_port);
  ASSERT_GE(deleted.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(deleted.begin(), deleted.begin() + 4),
            (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
  EXPECT_TRUE(router.Mappings().empty());
  const pid_t command = static_cast<pid_t>(std::stol("0" + testing::ReadFile(pid_file)));
  ASSERT_GT(command, 0);
  // Ended (and reaped by whoever inherited it), not left running.
  EXPECT_TRUE(testing::Eventually([&] { return ::kill(command, 0) != 0; }, 5s));
  router.Stop();
}

TEST(RestartRule, CountsFailuresInARowNotInAll) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FailureStreak streak("pass", 3);
        streak.Failed("one");
        streak.Failed("two");
        streak.Succeeded();
        streak.Failed("three");
        streak.Failed("four");
        std::fprintf(stderr, "four failures, two in a row: still here\n");
        streak.Failed("five");
        _exit(6);
      },
      ::testing::ExitedWithCode(1),
      "pass failed: two\npass failed: three\npass failed: four\nfour failures, two in a row: still "
      "here\npass "
      "failed: five\npass failed 3 times in a row: exiting for a restart\n");
}

INSTANTIATE_TEST_SUITE_P(Activities, RestartExit,
                         ::testing::Values(ExitCase{"supervision pass", 5}, ExitCase{"light job", 20}),
                         [](const auto& info) {
                           return std::string(info.param.limit == 5 ? "Cycle" : "Lights");
                         });

}  // namespace
}  // namespace monitor::agent
