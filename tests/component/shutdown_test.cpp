// What the signal shutdown writes and asks of the router, short of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "platform/background.h"
#include "platform/nat.h"
#include "sim/router/router.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"

namespace monitor::agent {
namespace {

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::RouterOptions options;
    ASSERT_TRUE(router.Start(options));
    settings.igd_url = router.RootUrl();
    settings.natpmp_gateway = "127.0.0.9";
    timing.nat_discovery = std::chrono::milliseconds(2000);
    Nats.Set(nullptr);
  }
  void TearDown() override {
    Nats.Set(nullptr);
    router.Stop();
  }
  std::vector<std::int64_t> DeletedPorts() {
    std::vector<std::int64_t> ports;
    for (const auto& r : router.Requests())
      if (r.action == "DeletePortMapping") ports.push_back(r.external_port);
    return ports;
  }
  sim::Router router;
};

TEST_F(Shutdown, EachSignalWritesItsLine) {
  struct SignalCase {
    int number;
    const char* name;
    bool registered;  // in the queue's set; SIGKILL cannot be waited for
  };
  const SignalCase cases[] = {
      {SIGHUP, "Notify1", true},  {SIGINT, "Notify1", true},   {SIGTERM, "Notify1", true},
      {SIGQUIT, "Notify1", true}, {SIGKILL, "Notify1", false}, {SIGUSR1, "Notify2", true},
      {SIGUSR2, "Notify3", true},
  };
  // The queue's set is exactly the registered rows: a signal left out would end the agent
  // with its default action, one added would be taken from other uses.
  const sigset_t registered = platform::RegisteredSignals();
  for (int sig = 1; sig < NSIG; ++sig) {
    bool want = false;
    for (const auto& c : cases) want = want || (c.number == sig && c.registered);
    EXPECT_EQ(sigismember(&registered, sig) == 1, want) << "signal " << sig;
  }
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    ShutDownFor(c.number);
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string head = std::string("**************signal.") + c.name + "=======>>> (0x";
    ASSERT_EQ(err.substr(0, head.size()), head) << c.number;
    // "(0x<hex>,0x<hex>)" and the line end, nothing else.
    std::string rest = err.substr(head.size());
    auto comma = rest.find(",0x");
    ASSERT_NE(comma, std::string::npos) << err;
    EXPECT_GT(comma, 0u);
    EXPECT_EQ(rest.find_first_not_of("0123456789abcdef"), comma) << err;
    std::string second = rest.substr(comma + 3);
    EXPECT_EQ(second.find_first_not_of("0123456789abcdef"), second.size() - 2) << err;
    EXPECT_EQ(second.substr(second.size() - 2), ")\n") << err;
  }
  // No gateway known: nothing was asked of the router.
  EXPECT_TRUE(router.Requests().empty());
}

TEST_F(Shutdown, RemovesTheMappingsInOrderThroughTheKnownGateway) {
  auto found = platform::nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  for (std::uint16_t port : {4001, 5001, 2222})
    ASSERT_FALSE(
        platform::nat::AddPortMapping(*found.value, "tcp", port, "SN1", std::chrono::seconds(30)).error);
  Nats.Set(found.value);
  router.ClearRequests();

  ::testing::internal::CaptureStderr();
  ShutDownFor(SIGUSR1);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(DeletedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
  EXPECT_TRUE(router.Mappings().empty());
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Listing(const std::vector<sim::RouterMapping>& table) {
  std::ostringstream out;
  for (const auto& m : table) out << " " << m.external_port << "/lease " << m.lease;
  return out.str();
}

// Each moment of the SIGTERM is a test of its own: they take seconds each and run side by side.
class ShutdownDuringPass : public Shutdown, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownDuringPass, NoInterleavingWithAPassLeavesAMappingOnTheRouter) {
  // Every answer takes 300 ms and only permanent leases are granted (each add is asked
  // twice: 725, then without lease). The pass keeps asking for its three mappings, five
  // tries each, as passes do, while the shutdown comes at a moment of its own.
  timing.nat_soap = 1000ms;
  timing.shutdown_budget = 4000ms;
  timing.mapping_retry = 20ms;
  router.SetPermanentOnly(true);
  router.AddFault(sim::Fault::Slow(sim::Operation::kAny, 300, 1000000));
  const int delay = GetParam();
  SCOPED_TRACE(::testing::Message() << "SIGTERM " << delay << " ms into the pass");
  auto found = platform::nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  Nats.Set(found.value);
  router.ClearRequests();
  std::atomic<bool> stop{false};
  std::thread pass([&, gateway = found.value] {
    while (!stop) {
      for (std::uint16_t port : {4001, 5001, 2222}) {
        for (int attempt = 0; attempt < 5 && !stop; ++attempt) {
          if (!platform::nat::AddPortMapping(*gateway, "tcp", port, "SN1", 30s).error) break;
          std::this_thread::sleep_for(timing.mapping_retry);
        }
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  ::testing::internal::CaptureStderr();
  auto begin = Clock::now();
  ShutDownFor(SIGTERM);
  auto took = Clock::now() - begin;
  ::testing::internal::GetCapturedStderr();
  std::this_thread::sleep_for(500ms);  // the pass goes on for a while: it is refused
  stop = true;
  pass.join();

  EXPECT_LT(took, timing.shutdown_budget + 1s);
  EXPECT_TRUE(router.Mappings().empty()) << Listing(router.Mappings());
  // Nothing was added once the deletions had begun, and they began with the four in order.
  std::vector<std::int64_t> deleted;
  bool deleting = false;
  for (const auto& r : router.Requests()) {
    if (r.action == "DeletePortMapping") {
      deleting = true;
      deleted.push_back(r.external_port);
    }
    if (deleting) {
      EXPECT_NE(r.action, "AddPortMapping") << r.Line();
    }
  }
  ASSERT_GE(deleted.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(deleted.begin(), deleted.begin() + 4),
            (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
  Nats.Set(nullptr);
}

INSTANTIATE_TEST_SUITE_P(SigtermMoments, ShutdownDuringPass,
                         ::testing::Values(0, 80, 250, 400, 550, 700, 900, 1200, 1500, 2100),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "After" + std::to_string(info.param) + "ms";
                         });

TEST_F(Shutdown, EndsWithinItsBudgetWhenTheRouterAnswersOnlyAtEachDeadline) {
  timing.nat_soap = 1000ms;
  timing.shutdown_budget = 2500ms;
  auto found = platform::nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  for (std::uint16_t port : {4001, 5001, 2222})
    ASSERT_FALSE(platform::nat::AddPortMapping(*found.value, "tcp", port, "SN1", 30s).error);
  Nats.Set(found.value);
  router.AddFault(sim::Fault::Slow(sim::Operation::kDelete, 1100, 100));
  ::testing::internal::CaptureStderr();
  auto begin = Clock::now();
  ShutDownFor(SIGTERM);
  auto took = Clock::now() - begin;
  ::testing::internal::GetCapturedStderr();
  // Two deletions of a second each, the third cut at the budget, the fourth never sent.
  EXPECT_GT(took, 2000ms);
  EXPECT_LT(took, timing.shutdown_budget + 1s);
}

}  // namespace
}  // namespace monitor::agent
