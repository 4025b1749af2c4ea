// A UPnP router that rebooted onto another HTTP port (its old one refuses) and lost its table:
// when the handle searches for it again, and what it asks of it once found.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nat/nat.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The README's and nat.h's number: healing starts after three UPnP exchanges in a row that
// found nobody where the router was.
constexpr int kRefusedBeforeHealing = 3;

class RouterHealing : public testing::NatRouterTest {
 protected:
  void SetUp() override {
    NatRouterTest::SetUp();
    timing.nat_discovery = 1000ms;  // the search for the same router listens 200 ms
  }
  // The gateway found, the ports held granted (30 s leases: the keeper renews them only after
  // 10 s), then the router rebooted.
  std::shared_ptr<nat::Gateway> HoldThenReboot(std::vector<std::uint16_t> held) {
    held_ = std::move(held);
    auto& router = Start({.upnp = true, .ssdp = true});
    auto gateway = Discover();
    for (std::uint16_t port : held_)
      EXPECT_FALSE(nat::AddPortMapping(*gateway, "tcp", port, "SN", 30s).error) << port;
    EXPECT_TRUE(router.Reboot()) << router.start_error();
    return gateway;
  }
  // How many of the held ports the router's table has again.
  std::size_t Standing() const {
    std::size_t n = 0;
    for (const auto& m : router_->Mappings()) n += std::count(held_.begin(), held_.end(), m.internal_port);
    return n;
  }

  // The handle's description once it uses the router's new port.
  std::string AtTheNewPort() const {
    return "UPnP http://" + settings.natpmp_gateway + ":" + std::to_string(router_->http_port()) +
           "/ctl/IPConn";
  }

  std::vector<std::uint16_t> held_;
};

TEST_F(RouterHealing, TheSearchStartsWithTheThirdRefusedExchangeInARowNotBeforeNorAfter) {
  auto gateway = HoldThenReboot({});
  std::vector<bool> answered;
  for (int call = 0; call < kRefusedBeforeHealing + 1; ++call)
    answered.push_back(!nat::GetExternalAddress(*gateway).error);
  // The first two fail at the old port; the third fails there too, finds the router again and
  // asks it there; from then on it answers.
  std::vector<bool> expected(kRefusedBeforeHealing + 1, true);
  std::fill_n(expected.begin(), kRefusedBeforeHealing - 1, false);
  EXPECT_EQ(answered, expected);
  EXPECT_EQ(nat::Describe(*gateway), AtTheNewPort());
}

TEST_F(RouterHealing, OnceFoundAgainEveryHeldMappingIsGrantedAgainAtOnce) {
  auto gateway = HoldThenReboot({4001, 5001, 2222});
  ASSERT_EQ(Standing(), 0u);
  for (int call = 0; call < kRefusedBeforeHealing; ++call) (void)nat::GetExternalAddress(*gateway);
  ASSERT_EQ(nat::Describe(*gateway), AtTheNewPort());
  // By the keeper, long before the renewals due 10 s after the grants.
  const auto until = Clock::now() + 2s;
  while (Standing() < held_.size() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Standing(), held_.size());
}

}  // namespace
}  // namespace monitor
