// The NAT layer over PCP against the simulated router: which protocol is taken at a gateway
// that speaks PCP, NAT-PMP or both, and behind a PCP-only router the agent's three mappings
// made, kept alive and removed at the shutdown, each with one nonce for its whole life.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "nat/nat.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/agent_state.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PcpRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    timing.nat_discovery = 3000ms;
    timing.natpmp_request = 300ms;
  }
  sim::Router& Start(testing::SimRouterSetup setup) {
    if (router_) router_->Stop();
    router_ = testing::StartSimRouter(setup);
    if (!router_) throw std::runtime_error("cannot start the simulated router");
    return *router_;
  }
  std::shared_ptr<nat::Gateway> Discover() {
    auto found = nat::DiscoverGateway(NatOptions());
    EXPECT_FALSE(found.error) << *found.error;
    if (!found.value) throw std::runtime_error("no gateway");
    return found.value;
  }
  // The PCP requests for the agent's ports (an address request's deletion names another).
  std::vector<sim::RouterRequest> PcpFor(std::int64_t port) const {
    std::vector<sim::RouterRequest> out;
    for (const auto& r : router_->Requests())
      if (r.via == "pcp" && r.internal_port == port) out.push_back(r);
    return out;
  }

  std::unique_ptr<sim::Router> router_;
  // Put back first: the gateway it holds is let go before the router stops.
  testing::SavedAgentState saved_;
};

TEST_F(PcpRouter, PcpIsTakenWhereverTheGatewaySpeaksItAndNatpmpWhereOnlyThatAnswers) {
  struct Case {
    std::string name;
    bool natpmp, pcp;
    std::string protocol;
  } cases[] = {
      {"NAT-PMP only: PCP refused with UNSUPP_VERSION", true, false, "NAT-PMP "},
      {"both", true, true, "PCP "},
      {"PCP only: NAT-PMP refused with UNSUPP_VERSION", false, true, "PCP "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = false, .natpmp = c.natpmp, .pcp = c.pcp});
    for (int run = 0; run < 3; ++run) {  // the same choice every time
      auto gateway = Discover();
      EXPECT_EQ(nat::Describe(*gateway), c.protocol + settings.natpmp_gateway);
      auto address = nat::GetExternalAddress(*gateway);
      EXPECT_EQ(address.value, "198.51.100.1") << address.error.value_or("");
    }
    // Learning the address left nothing mapped.
    EXPECT_TRUE(router.Mappings().empty());
  }
}

TEST_F(PcpRouter, BehindAPcpOnlyRouterTheThreeMappingsLiveOnTheirNoncesUntilTheShutdown) {
  auto& router = Start({.upnp = false, .natpmp = false, .pcp = true});
  auto gateway = Discover();
  ASSERT_EQ(nat::Describe(*gateway), "PCP " + settings.natpmp_gateway);
  const std::vector<std::uint16_t> ports = {4001, 5001, 2222};
  // Two passes, each asking for the three again; a lease of 2 s, renewed by the keeper between them.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(nat::GetExternalAddress(*gateway).value, "198.51.100.1");
    for (auto port : ports) {
      auto mapped = nat::AddPortMapping(*gateway, "tcp", port, "K7M-SN-0001", 2s);
      ASSERT_FALSE(mapped.error) << *mapped.error;
      EXPECT_EQ(mapped.value, port);
    }
    EXPECT_TRUE(testing::NeverMissing(router, {4001, 5001, 2222}, Clock::now() + 3s));
  }
  for (const auto& m : router.Mappings()) EXPECT_EQ(m.via, "pcp");

  Nats.Set(gateway);
  const std::size_t before_shutdown = router.Requests().size();
  ::testing::internal::CaptureStderr();
  agent::ShutDownFor(SIGUSR1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(router.Mappings().empty());
  const auto requests = router.Requests();
  std::vector<std::int64_t> removed;
  for (std::size_t i = before_shutdown; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].action, "Unmap") << requests[i].Line();  // 8080: never mapped, no nonce to ask with
    EXPECT_EQ(requests[i].outcome, "ok") << requests[i].Line();
    removed.push_back(requests[i].internal_port);
  }
  EXPECT_EQ(removed, (std::vector<std::int64_t>{2222, 4001, 5001}));
  // One nonce per mapping through both passes, the keeper's renewals and the deletion.
  for (auto port : ports) {
    SCOPED_TRACE(port);
    auto mine = PcpFor(port);
    ASSERT_GE(mine.size(), 5u);  // two passes, at least one renewal after each, the deletion
    for (const auto& r : mine) EXPECT_EQ(r.nonce, mine.front().nonce) << r.Line();
    EXPECT_EQ(mine.back().action, "Unmap");
  }
}

// A router that carries out every MAP but loses the answers to any port but the agent's three:
// nothing the agent asks for beside its mappings may create anything, so after the shutdown
// the table is empty, answered or not.
TEST_F(PcpRouter, WithTheAnswersToOtherPortsLostNothingOfTheAgentIsLeftAfterTheShutdown) {
  struct Case {
    const char* name;
    bool natpmp;
    const char* address;  // GetExternalAddress's value, or its error
  } cases[] = {
      {"NAT-PMP beside: the address is NAT-PMP's", true, "198.51.100.1"},
      {"PCP only: the address is a deletion's answer, here lost", false, "PCP: no answer within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& router = Start({.upnp = false, .natpmp = c.natpmp, .pcp = true});
    router.LoseAnswersExcept({4001, 5001, 2222});
    auto gateway = Discover();
    ASSERT_EQ(nat::Describe(*gateway), "PCP " + settings.natpmp_gateway);
    auto address = nat::GetExternalAddress(*gateway);
    EXPECT_EQ(address.error.value_or(address.value), c.address);
    for (std::uint16_t port : {4001, 5001, 2222}) {
      auto mapped = nat::AddPortMapping(*gateway, "tcp", port, "K7M-SN-0001", 30s);
      ASSERT_FALSE(mapped.error) << *mapped.error;
    }
    EXPECT_EQ(router.Mappings().size(), 3u);
    Nats.Set(gateway);
    gateway.reset();
    ::testing::internal::CaptureStderr();
    agent::ShutDownFor(SIGUSR1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(router.Mappings().empty());
    // Only the three were ever asked to be made; any other port only to be deleted.
    for (const auto& r : router.Requests()) {
      const bool three = r.internal_port == 4001 || r.internal_port == 5001 || r.internal_port == 2222;
      EXPECT_TRUE(r.via != "pcp" || r.action != "Map" || three) << r.Line();
    }
  }
}

TEST_F(PcpRouter, EveryRequestOfAMappingCarriesItsOneNonceAndTheGrantIsHonoured) {
  // The router grants 6 s for the 2 s asked and another external port for 4001.
  auto& router = Start({.upnp = false, .natpmp = false, .pcp = true, .pcp_min_lifetime = 6});
  router.Occupy("TCP", 4001);
  auto gateway = Discover();
  for (int pass = 0; pass < 2; ++pass) {
    auto mapped = nat::AddPortMapping(*gateway, "tcp", 4001, "K7M-SN-0001", 2s);
    ASSERT_FALSE(mapped.error) << *mapped.error;
    EXPECT_EQ(mapped.value, 4002);
  }
  // Renewed after a third of the 6 s granted: once in 3 s (on the 2 s asked it would be 4 times).
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(nat::DeletePortMapping(*gateway, "tcp", 4001).error);
  EXPECT_TRUE(router.Mappings().empty());

  auto requests = PcpFor(4001);
  ASSERT_EQ(requests.size(), 4u);  // two passes, one renewal, the deletion
  std::map<std::string, int> nonces;
  for (const auto& r : requests) {
    SCOPED_TRACE(r.Line());
    ++nonces[r.nonce];
    EXPECT_EQ(r.outcome, "ok");
  }
  // The passes ask for the agent's lease, the renewal for the lifetime granted, the deletion 0.
  EXPECT_EQ(requests[0].lease, 2);
  EXPECT_EQ(requests[1].lease, 2);
  EXPECT_EQ(requests[2].lease, 6);
  EXPECT_EQ(requests[3].lease, 0);
  EXPECT_EQ(nonces.size(), 1u);
  // The second pass and the renewal suggest the port granted.
  EXPECT_EQ(requests[1].external_port, 4002);
  EXPECT_EQ(requests[2].external_port, 4002);
}

}  // namespace
}  // namespace monitor
