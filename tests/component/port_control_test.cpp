// NAT-PMP and PCP (the two protocols of port 5351) against the simulated router: how often a
// silent gateway is asked within one request's bound, and which external port an add asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nat/nat.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/router_arrivals.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::Operation;

struct Protocol {
  const char* name;
  bool pcp;         // served beside NAT-PMP, and then the one taken
  const char* via;  // as the router records it
};
constexpr Protocol kProtocols[] = {{"NATPMP", false, "natpmp"}, {"PCP", true, "pcp"}};
void PrintTo(const Protocol& protocol, std::ostream* os) {
  *os << protocol.name;
}

class PortControl : public testing::NatRouterTest, public ::testing::WithParamInterface<Protocol> {
 protected:
  sim::Router& StartRouter() { return Start({.upnp = false, .natpmp = true, .pcp = GetParam().pcp}); }
};

TEST_P(PortControl, ASilentGatewayIsAskedAfter250And500MsAnd1SThenNoMoreWithinTheBound) {
  timing.natpmp_request = 2000ms;  // the agent's own bound
  auto& router = StartRouter();
  auto gateway = Discover();
  router.AddFault(Fault::Silence(Operation::kAdd, 100));
  testing::RouterArrivals maps(router, [via = std::string(GetParam().via)](const sim::RouterRequest& r) {
    return r.via == via && r.action == "Map" && r.internal_port == 4001;
  });
  auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
  EXPECT_TRUE(got.error);
  std::this_thread::sleep_for(100ms);  // a last datagram on its way is counted too
  // The first request, then one after each doubled wait: 250 ms, 500 ms, 1 s (sent by 1.75 s);
  // the next would be due at 3.75 s, past the bound.
  const auto gaps = maps.Gaps();
  EXPECT_EQ(maps.Times().size(), 4u);
  const std::chrono::milliseconds due[] = {250ms, 500ms, 1000ms};
  for (std::size_t i = 0; i < gaps.size() && i < std::size(due); ++i)
    EXPECT_GE(gaps[i], due[i] * 8 / 10) << "gap " << i << " of " << gaps.size();
}

TEST_P(PortControl, APassAsksFirstForTheExternalPortGrantedBefore) {
  // The router gave 4002 (4001 was taken) and then lost it; 4001 is free again by the next
  // pass. Asked for 4002 first, the router hands it out again and the port stays put.
  auto& router = StartRouter();
  router.Occupy("TCP", 4001);
  auto gateway = Discover();
  auto got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
  ASSERT_EQ(got.value, 4002) << got.error.value_or("");
  router.Forget("TCP", 4002);
  router.Release("TCP", 4001);
  got = nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s);
  EXPECT_EQ(got.value, 4002) << got.error.value_or("");
  const auto requests = router.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().via, GetParam().via);
  EXPECT_EQ(requests.back().action, "Map");
  EXPECT_EQ(requests.back().external_port, 4002);
}

INSTANTIATE_TEST_SUITE_P(Protocols, PortControl, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol>& info) { return info.param.name; });

}  // namespace
}  // namespace monitor
