// The NAT traversal layer against the simulated router behaving as home routers do: a reboot
// that loses the table and moves the UPnP port, port churn, lease refusals, a lease kept
// shorter than granted, a mapping granted but not kept, NAT-PMP moving a mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nat/nat.h"
#include "state/options.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/server_test.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using nat::Gateway;
using sim::Fault;
using sim::Operation;
using Clock = std::chrono::steady_clock;

const std::vector<std::uint16_t> kPorts{4001, 5001, 2222};

class RouterQuirks : public testing::NatRouterTest {
 protected:
  void SetUp() override {
    NatRouterTest::SetUp();
    timing.nat_discovery = 2000ms;
  }
  // The external ports of the table's mappings to internal port `internal`.
  std::vector<std::int64_t> ExternalsOf(std::int64_t internal) const {
    std::vector<std::int64_t> out;
    for (const auto& m : router_->Mappings())
      if (m.internal_port == internal) out.push_back(m.external_port);
    return out;
  }
  bool AllThreeStand() const {
    return std::all_of(kPorts.begin(), kPorts.end(),
                       [&](auto port) { return ExternalsOf(port).size() == 1; });
  }
  // Waits until pred holds or limit passes.
  template <typename Pred>
  bool Eventually(Pred pred, Clock::duration limit) const {
    const auto until = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

// One pass's worth of the router calls: the external address, then the three adds.
bool Pass(Gateway& gateway, std::chrono::seconds lease) {
  if (nat::GetExternalAddress(gateway).error) return false;
  for (auto port : kPorts)
    if (nat::AddPortMapping(gateway, "tcp", port, "SN", lease).error) return false;
  return true;
}

// The lines that tell of a router's restart in err.
std::size_t RestartLines(const std::string& err) {
  std::size_t lines = 0;
  for (auto at = err.find(" restarted (epoch "); at != std::string::npos;
       at = err.find(" restarted (epoch ", at + 1))
    ++lines;
  return lines;
}

TEST_F(RouterQuirks, AfterAUpnpRebootTheSameHandleFindsTheRouterAgainWithinTwoPasses) {
  // Permanent leases: no keeper traffic, so only the passes' own failures lead to the search.
  auto& router = Start({.upnp = true, .ssdp = true});
  router.SetPermanentOnly(true);
  auto gateway = Discover();
  ASSERT_TRUE(Pass(*gateway, 30s));
  const std::string before = nat::Describe(*gateway);
  ASSERT_TRUE(router.Reboot()) << router.start_error();
  ASSERT_TRUE(router.Mappings().empty());

  int passes = 0;
  // A pass calls twice (the cycle, then the status update task); each call gives up at the
  // first failure, as the pass does.
  while (passes < 2 && !AllThreeStand()) {
    ++passes;
    Pass(*gateway, 30s);
    Pass(*gateway, 30s);
  }
  EXPECT_TRUE(AllThreeStand()) << "after " << passes << " passes";
  EXPECT_NE(nat::Describe(*gateway), before);  // the new control URL, the same handle
  EXPECT_EQ(nat::Describe(*gateway), "UPnP http://" + settings.natpmp_gateway + ":" +
                                         std::to_string(router.http_port()) + "/ctl/IPConn");
  // The same external ports as before the reboot.
  for (auto port : kPorts) EXPECT_EQ(ExternalsOf(port), std::vector<std::int64_t>{port});
}

TEST_F(RouterQuirks, AfterARebootTheKeeperAloneGrantsEveryMappingAgain) {
  struct Case {
    const char* name;
    bool upnp, natpmp, pcp;
    std::chrono::seconds lease;
  } cases[] = {{"UPnP", true, false, false, 3s},
               {"NAT-PMP", false, true, false, 30s},
               {"PCP", false, false, true, 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = c.upnp, .natpmp = c.natpmp, .pcp = c.pcp, .ssdp = c.upnp});
    auto gateway = Discover();
    ASSERT_TRUE(Pass(*gateway, c.lease));              // renewed every lease / 3
    if (!c.upnp) std::this_thread::sleep_for(4500ms);  // an epoch the restart visibly goes back from
    ASSERT_TRUE(router.Reboot()) << router.start_error();
    ASSERT_TRUE(router.Mappings().empty());
    ::testing::internal::CaptureStderr();
    if (c.pcp) {
      // PCP has no address request: the next pass's first add brings the epoch, and every
      // mapping is granted again at once.
      ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", c.lease).error);
      EXPECT_TRUE(Eventually([&] { return AllThreeStand(); }, 2s));
    } else if (c.natpmp) {
      // The next answer's epoch (here the pass's address read) tells of the restart: every
      // mapping is granted again at once, not at its next renewal 10 s later.
      ASSERT_FALSE(nat::GetExternalAddress(*gateway).error);
      EXPECT_TRUE(Eventually([&] { return AllThreeStand(); }, 2s));
    } else {
      // Three renewals refused in a row (due 1 s after the grant): found again, then granted
      // again at once.
      EXPECT_TRUE(Eventually([&] { return AllThreeStand(); }, 4s));
    }
    // One line for the restart the epoch told of (UPnP's search for the router writes none).
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(RestartLines(err), c.upnp ? 0u : 1u) << err;
    router.Stop();
  }
}

// An epoch that goes back and forth (or only falls) says the router restarted with every
// other answer: each restart asks for every mapping again, whose answers say it again. Over
// 12 s each mapping costs its add, its renewal after a third of the 30 s lease and at most one
// re-creation in any 10 s: at most 4 requests, and one line for the first restart only.
TEST_F(RouterQuirks, AnEpochThatFlipsOrFallsCostsAFewRequestsNotAStream) {
  using Mode = sim::Router::EpochMode;
  struct Case {
    const char* name;
    bool natpmp, pcp;
    Mode mode;
    const char* via;
  } cases[] = {{"PCP, back and forth", false, true, Mode::kFlip, "pcp"},
               {"NAT-PMP, falling", true, false, Mode::kFall, "natpmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = false, .natpmp = c.natpmp, .pcp = c.pcp});
    auto gateway = Discover();
    router.SetEpochMode(c.mode);
    router.ClearRequests();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Pass(*gateway, 30s));
    std::this_thread::sleep_for(12s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto requests = router.Requests();
    for (auto port : kPorts) {
      SCOPED_TRACE(port);
      const auto maps = std::count_if(requests.begin(), requests.end(), [&](const sim::RouterRequest& r) {
        return r.via == c.via && r.action == "Map" && r.internal_port == port;
      });
      EXPECT_GE(maps, 2);  // the add and its renewal
      EXPECT_LE(maps, 4);
    }
    EXPECT_EQ(RestartLines(err), 1u) << err;
    EXPECT_EQ(err.rfind("port keeper: the router at " + settings.natpmp_gateway + " restarted (epoch ", 0),
              0u)
        << err;
    gateway.reset();
    router.Stop();
  }
}

TEST_F(RouterQuirks, ExternalPortsStayPutAgainstARouterThatWouldHandOutNewOnes) {
  auto& router = Start({.upnp = true, .igd_version = 2});
  router.SetNewPortOnEveryAdd(true);
  auto gateway = Discover();
  std::vector<std::int64_t> given;
  for (int pass = 0; pass < 4; ++pass) {
    auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
    ASSERT_FALSE(got.error) << *got.error;
    given.push_back(got.value);
  }
  EXPECT_NE(given[0], 4001);  // the router chose
  EXPECT_EQ(given, std::vector<std::int64_t>(4, given[0]));
  EXPECT_EQ(ExternalsOf(4001), std::vector<std::int64_t>{given[0]});  // nothing piled up
  // The later adds asked for that port by name before letting the router choose.
  auto requests = router.Requests();
  EXPECT_EQ(requests.back().action, "AddPortMapping");
  EXPECT_EQ(requests.back().external_port, given[0]);
}

TEST_F(RouterQuirks, ALeaseRefusalFallsBackToAPermanentMappingThatIsStillRemoved) {
  for (int code : {725, 402}) {
    SCOPED_TRACE(code);
    auto& router = Start({.upnp = true});
    router.SetLeaseRefusal(code);
    auto gateway = Discover();
    for (int pass = 0; pass < 2; ++pass) {
      auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
      EXPECT_FALSE(got.error) << got.error.value_or("");
    }
    std::vector<std::int64_t> leases;
    for (const auto& r : router.Requests())
      if (r.action == "AddPortMapping") leases.push_back(r.lease);
    EXPECT_EQ(leases, (std::vector<std::int64_t>{30, 0, 0}));  // refused once, learnt
    ASSERT_EQ(router.Mappings().size(), 1u);
    EXPECT_EQ(router.Mappings()[0].lease, 0);
    const std::uint16_t ports[] = {4001};
    nat::StopChanges(*gateway, platform::Context(Clock::now()));
    nat::RemoveMappings(*gateway, "tcp", ports, platform::DeadlineIn(2s));
    EXPECT_TRUE(router.Mappings().empty());
    router.Stop();
  }
}

TEST_F(RouterQuirks, TheKeeperReadsMappingsBackAndMendsWhatTheRouterDidNotKeep) {
  struct Case {
    const char* name;
    std::function<void(sim::Router&)> quirk;
    const char* line;  // the keeper's one line for the event
  } cases[] = {
      // Keeps 2 s of the 6 s granted: absent two thirds of the time unless renewed on 2 s.
      {"lease kept shorter", [](sim::Router& r) { r.SetLeaseCap(2); },
       "port keeper: TCP 4001 -> 4001 kept for 2 s by the router: renewed on that lease\n"},
      // The add and the first renewal answered as granted, neither kept.
      {"granted, not kept", [](sim::Router& r) { r.AddFault(Fault::Forget(2)); },
       "port keeper: TCP 4001 -> 4001 not listed by the router: added again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = true});
    c.quirk(router);
    auto gateway = Discover();
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 6s).error);
    // First renewal (and read-back) at 2 s; from 2.5 s on the mapping must never be missing.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(testing::NeverMissing(router, {4001}, Clock::now() + 4s));
    nat::StopChanges(*gateway, platform::Context(Clock::now()));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.line);
    router.Stop();
  }
}

TEST_F(RouterQuirks, ARouterThatCannotAnswerTheReadIsNotAskedAgain) {
  auto& router = Start({.upnp = true});
  router.AddFault(Fault::Error(Operation::kRead, 401, 100));
  auto gateway = Discover();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 3s).error);
  std::this_thread::sleep_for(4500ms);  // four renewals, each a lease apart from the last read
  nat::StopChanges(*gateway, platform::Context(Clock::now()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // all held: no line
  int reads = 0, renewals = 0;
  for (const auto& r : router.Requests()) {
    reads += r.action == "GetSpecificPortMappingEntry";
    renewals += r.action == "AddPortMapping";
  }
  EXPECT_GE(renewals, 4);
  EXPECT_EQ(reads, 1);
}

TEST_F(RouterQuirks, ANatpmpRenewalAnsweredWithAnotherPortIsTheNewGrant) {
  auto& router = Start({.upnp = false, .natpmp = true});
  auto gateway = Discover();
  ASSERT_EQ(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 3s).value, 4001);
  router.SetNewPortOnEveryAdd(true);
  ::testing::internal::CaptureStderr();
  std::this_thread::sleep_for(2500ms);  // renewals at 1 s and 2 s, each moved
  nat::StopChanges(*gateway, platform::Context(Clock::now()));
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<sim::RouterRequest> maps;
  for (const auto& r : router.Requests())
    if (r.action == "Map") maps.push_back(r);
  ASSERT_GE(maps.size(), 3u);
  // Each renewal asks for the port the one before was given.
  for (std::size_t i = 1; i < maps.size(); ++i) EXPECT_EQ(maps[i].external_port, maps[i - 1].given_port) << i;
  EXPECT_EQ(err.rfind("port keeper: TCP 4001 -> 4001 moved by the router to " +
                          std::to_string(maps[1].given_port) + "\n",
                      0),
            0u)
      << err;
  // Deleted by its internal port, whatever it moved to.
  const std::uint16_t ports[] = {4001};
  nat::RemoveMappings(*gateway, "tcp", ports, platform::DeadlineIn(2s));
  EXPECT_TRUE(router.Mappings().empty());
}

}  // namespace
}  // namespace monitor
