// What the signal shutdown writes and asks of the router, short of ending the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "nat/nat.h"
#include "platform/background.h"
#include "platform/context.h"
#include "sim/router/router.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/agent_state.h"

namespace monitor::agent {
namespace {

class Shutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::RouterOptions options;
    options.http_address = "127.0.0.9";  // the gateway, with no NAT-PMP
    ASSERT_TRUE(router.Start(options));
    settings.igd_url = router.RootUrl();
    settings.natpmp_gateway = "127.0.0.9";
    timing.nat_discovery = std::chrono::milliseconds(2000);
  }
  std::vector<std::int64_t> DeletedPorts() {
    std::vector<std::int64_t> ports;
    for (const auto& r : router.Requests())
      if (r.action == "DeletePortMapping") ports.push_back(r.external_port);
    return ports;
  }
  // The deletions as asked: a mapping the agent was not granted is asked about first (its
  // entry read, then a deletion only when it names the device); one port per deletion.
  static bool Asks(const sim::RouterRequest& r) {
    return r.action == "DeletePortMapping" || r.action == "GetSpecificPortMappingEntry";
  }
  std::vector<std::int64_t> AskedPorts() {
    std::vector<std::int64_t> ports;
    for (const auto& r : router.Requests())
      if (Asks(r) && (ports.empty() || ports.back() != r.external_port)) ports.push_back(r.external_port);
    return ports;
  }
  // The gateway found, the agent's three mappings granted, and the router's record cleared.
  void MapThreeThroughTheKnownGateway() {
    auto found = nat::DiscoverGateway(NatOptions());
    ASSERT_TRUE(found.value) << found.error.value_or("");
    for (std::uint16_t port : {4001, 5001, 2222})
      ASSERT_FALSE(nat::AddPortMapping(*found.value, "tcp", port, "SN1", std::chrono::seconds(30)).error);
    Nats.Set(found.value);
    router.ClearRequests();
  }
  sim::Router router;
  // Put back first: the gateway it holds is let go before the router stops.
  testing::SavedAgentState saved_;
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
  ASSERT_NO_FATAL_FAILURE(MapThreeThroughTheKnownGateway());

  ::testing::internal::CaptureStderr();
  ShutDownFor(SIGUSR1);
  ::testing::internal::GetCapturedStderr();

  // 8080 was never mapped: asked about, not deleted.
  EXPECT_EQ(AskedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
  EXPECT_EQ(DeletedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001}));
  EXPECT_TRUE(router.Mappings().empty());
}

TEST_F(Shutdown, ADeletionTheRouterRefusedIsNotAskedAgain) {
  // Each of the four deletions is asked once, whatever its answer: asking again for one the
  // router refused (or let run to its time limit) would spend the budget that the later ones
  // and the cut exchanges' deletions need.
  ASSERT_NO_FATAL_FAILURE(MapThreeThroughTheKnownGateway());
  router.AddFault(sim::Fault::Error(sim::Operation::kDelete, 501));  // the first deletion: 2222

  ::testing::internal::CaptureStderr();
  ShutDownFor(SIGTERM);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(AskedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
  EXPECT_EQ(DeletedPorts(), (std::vector<std::int64_t>{2222, 4001, 5001}));
  // What the router refused to delete is still there; nothing else of the agent's is.
  auto table = router.Mappings();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].external_port, 2222);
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
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  Nats.Set(found.value);
  router.ClearRequests();
  std::atomic<bool> stop{false};
  std::thread pass([&, gateway = found.value] {
    while (!stop) {
      for (std::uint16_t port : {4001, 5001, 2222}) {
        for (int attempt = 0; attempt < 5 && !stop; ++attempt) {
          if (!nat::AddPortMapping(*gateway, "tcp", port, "SN1", 30s).error) break;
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
  bool deleting = false;
  for (const auto& r : router.Requests()) {
    deleting = deleting || Asks(r);
    if (deleting) {
      EXPECT_NE(r.action, "AddPortMapping") << r.Line();
    }
  }
  std::vector<std::int64_t> deleted = AskedPorts();
  ASSERT_GE(deleted.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(deleted.begin(), deleted.begin() + 4),
            (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
}

INSTANTIATE_TEST_SUITE_P(SigtermMoments, ShutdownDuringPass,
                         ::testing::Values(0, 80, 250, 400, 550, 700, 900, 1200, 1500, 2100),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "After" + std::to_string(info.param) + "ms";
                         });

TEST_F(Shutdown, EndsWithinItsBudgetWhenTheRouterAnswersOnlyAtEachDeadline) {
  timing.nat_soap = 1000ms;
  timing.shutdown_budget = 2500ms;
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  for (std::uint16_t port : {4001, 5001, 2222})
    ASSERT_FALSE(nat::AddPortMapping(*found.value, "tcp", port, "SN1", 30s).error);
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

// A neighbour at 192.168.1.99 forwards TCP 8080 to its port 80 and holds 2222 for its own SSH.
void AddNeighbour(sim::Router& router) {
  router.AddForeignMapping("TCP", 8080, "192.168.1.99", 80, "neighbour web");
  router.AddForeignMapping("TCP", 2222, "192.168.1.99", 22, "neighbour ssh");
}

std::string Table(const std::vector<sim::RouterMapping>& table) {
  std::ostringstream out;
  for (const auto& m : table)
    out << " " << m.external_port << "->" << m.internal_client << ":" << m.internal_port;
  return out.str();
}

TEST_F(Shutdown, LeavesNothingOfTheAgentsAndAllOfTheNeighboursOnTheRouter) {
  timing.nat_soap = 3000ms;
  timing.shutdown_budget = 4000ms;
  auto add_all = [](nat::Gateway& gateway) {
    for (std::uint16_t port : {4001, 5001, 2222}) nat::AddPortMapping(gateway, "tcp", port, "SN1", 30s);
  };
  struct Case {
    const char* name;
    bool permanent_only;
    // Run before the signal; the thread it may leave running is joined after the shutdown.
    std::function<std::thread(sim::Router&, nat::Gateway&)> before;
  } cases[] = {
      {"the neighbour's forwards only", true,
       [&](sim::Router&, nat::Gateway& gateway) {
         add_all(gateway);  // 2222 moves to another external port
         return std::thread();
       }},
      {"718 to the owner's identical re-add", true,
       [&](sim::Router& router, nat::Gateway& gateway) {
         router.SetReaddConflict(true);
         for (int pass = 0; pass < 3; ++pass) add_all(gateway);  // each re-add moves on
         return std::thread();
       }},
      {"the conflict that clears", true,
       [&](sim::Router& router, nat::Gateway& gateway) {
         router.Occupy("TCP", 4001);
         add_all(gateway);
         router.Release("TCP", 4001);
         add_all(gateway);
         return std::thread();
       }},
      {"an add cut at shutdown, carried out after its deletion", true,
       [&](sim::Router& router, nat::Gateway& gateway) {
         add_all(gateway);
         // Applied 2.5 s after it was asked: past the cut at half the budget, within its 3 s.
         router.AddFault(sim::Fault::Slow(sim::Operation::kAdd, 2500).OnPort(5001));
         std::thread pass([&gateway] { nat::AddPortMapping(gateway, "tcp", 5001, "SN1", 30s); });
         std::this_thread::sleep_for(100ms);
         return pass;
       }},
      {"a renewal cut at shutdown, carried out after its deletion", false,
       [&](sim::Router& router, nat::Gateway& gateway) {
         for (std::uint16_t port : {4001, 5001, 2222}) nat::AddPortMapping(gateway, "tcp", port, "SN1", 3s);
         router.AddFault(sim::Fault::Slow(sim::Operation::kAdd, 2500).OnPort(4001));
         std::this_thread::sleep_for(1200ms);  // the renewal of 4001 (due at 1 s) is under way
         return std::thread();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Router local;
    sim::RouterOptions at_gateway;
    at_gateway.http_address = "127.0.0.9";
    ASSERT_TRUE(local.Start(at_gateway));
    testing::SavedAgentState each_case;  // put back before the router stops
    settings.igd_url = local.RootUrl();
    local.SetPermanentOnly(c.permanent_only);
    AddNeighbour(local);
    auto found = nat::DiscoverGateway(NatOptions());
    ASSERT_TRUE(found.value) << found.error.value_or("");
    Nats.Set(found.value);
    std::thread pass = c.before(local, *found.value);
    ::testing::internal::CaptureStderr();
    ShutDownFor(SIGTERM);
    ::testing::internal::GetCapturedStderr();
    if (pass.joinable()) pass.join();
    // A cut exchange still under way on the router (2.5 s each) has landed by now.
    std::this_thread::sleep_for(2500ms);
    auto table = local.Mappings();
    EXPECT_EQ(table.size(), 2u) << Table(table);
    for (const auto& m : table) EXPECT_EQ(m.internal_client, "192.168.1.99") << Table(table);
  }
}

TEST_F(Shutdown, AddInFlightGetsHalfTheBudgetAndIsThenCut) {
  // The router answers adds only after 5 s: with a budget of 4 s the add still running at the
  // signal is cut at 2 s, neither left to finish nor given the whole budget.
  timing.nat_soap = 8000ms;
  timing.shutdown_budget = 4000ms;
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  Nats.Set(found.value);
  router.AddFault(sim::Fault::Slow(sim::Operation::kAdd, 5000, 100));
  router.ClearRequests();
  platform::Result<std::int64_t> added;
  Clock::time_point add_ended;
  std::thread add([&] {
    added = nat::AddPortMapping(*found.value, "tcp", 4001, "SN1", 30s);
    add_ended = Clock::now();
  });
  std::this_thread::sleep_for(300ms);  // the add is with the router (which records it once answered)
  ::testing::internal::CaptureStderr();
  const auto begin = Clock::now();
  ShutDownFor(SIGTERM);
  const auto took = Clock::now() - begin;
  ::testing::internal::GetCapturedStderr();
  add.join();

  EXPECT_TRUE(added.error);
  EXPECT_GT(add_ended - begin, 1500ms);
  EXPECT_LT(add_ended - begin, 3300ms);
  EXPECT_LT(took, timing.shutdown_budget + 1s);
  // The four deletions followed the cut (none was granted: each asked about first).
  const auto deleted = AskedPorts();
  ASSERT_GE(deleted.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(deleted.begin(), deleted.begin() + 4),
            (std::vector<std::int64_t>{2222, 4001, 5001, 8080}));
}

TEST_F(Shutdown, AnAddInFlightIsCutAtTheCancelOfTheContextItIsGiven) {
  // The same slow add; the wait for it ends at its context's cancel, long before its deadline.
  timing.nat_soap = 8000ms;
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  router.AddFault(sim::Fault::Slow(sim::Operation::kAdd, 5000, 100));
  platform::Result<std::int64_t> added;
  std::thread add([&] { added = nat::AddPortMapping(*found.value, "tcp", 4001, "SN1", 30s); });
  std::this_thread::sleep_for(300ms);
  platform::Cancel cancel;
  std::thread cut([&] {
    std::this_thread::sleep_for(500ms);
    cancel.Request();
  });
  const auto begin = Clock::now();
  nat::StopChanges(*found.value, platform::Context(cancel, begin + 30s));
  const auto took = Clock::now() - begin;
  cut.join();
  add.join();

  EXPECT_TRUE(added.error);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace monitor::agent
