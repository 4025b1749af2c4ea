// UPnP mappings against the simulated router where it differs from a well-behaved one: an
// IGD v2 without AddAnyPortMapping, and the keeper's read-back finding the port forwarded to
// another host or kept for less than was granted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nat/nat.h"
#include "platform/context.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/router_arrivals.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class UpnpMapping : public testing::NatRouterTest {
 protected:
  std::vector<std::string> Outcomes() const {
    std::vector<std::string> out;
    for (const auto& r : router_->Requests())
      if (r.action != "GetExternalIPAddress" && r.action != "GetStatusInfo")
        out.push_back(r.action + " " + std::to_string(r.external_port) + ": " + r.outcome);
    return out;
  }
};

bool AnAdd(const sim::RouterRequest& r) {
  return r.action == "AddPortMapping" && r.internal_port == 4001;
}

TEST_F(UpnpMapping, AnIgdV2ThatRefusesAddAnyPortMappingIsAskedByAddPortMappingFromThenOn) {
  for (int code : {401, 602}) {
    SCOPED_TRACE(code);
    auto& router = Start({.upnp = true, .igd_version = 2});
    router.SetAddAnyRefusal(code);
    auto gateway = Discover();
    for (std::uint16_t port : {4001, 5001}) {
      auto got = nat::AddPortMapping(*gateway, "tcp", port, "SN", 30s);
      EXPECT_EQ(got.value, port) << got.error.value_or("");
    }
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"AddAnyPortMapping 4001: error " + std::to_string(code),
                                                    "AddPortMapping 4001: ok", "AddPortMapping 5001: ok"}));
    EXPECT_EQ(router.Mappings().size(), 2u);
    gateway.reset();
    router.Stop();
  }
}

TEST_F(UpnpMapping, AReadBackThatShowsThePortForwardedToAnotherHostCountsAsLost) {
  auto& router = Start({.upnp = true});
  // Another host's forward takes the port as the first renewal is granted, before its read-back.
  std::atomic<int> adds{0};
  router.OnRequest([&](const sim::RouterRequest& r) {
    if (AnAdd(r) && r.outcome == "ok" && ++adds == 2)
      router.AddForeignMapping("TCP", 4001, "192.168.1.77", 4001, "NAS");
  });
  auto gateway = Discover();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 3s).error);  // renewed after 1 s
  const auto until = Clock::now() + 3s;
  while (adds < 3 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  // The router counts the add before it answers: the keeper still has to read the answer and
  // write its line (on a loaded machine under a sanitizer that took longer than the next line).
  std::this_thread::sleep_for(300ms);
  nat::StopChanges(*gateway, platform::Context(Clock::now()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "port keeper: TCP 4001 -> 4001 not listed by the router: added again\n");
  // The read-back, then the mapping asked for again.
  const auto outcomes = Outcomes();
  const auto read = std::find(outcomes.begin(), outcomes.end(), "GetSpecificPortMappingEntry 4001: ok");
  ASSERT_NE(read, outcomes.end());
  EXPECT_THAT(std::vector<std::string>(read + 1, outcomes.end()),
              ::testing::Contains("AddPortMapping 4001: ok"));
}

TEST_F(UpnpMapping, TheShorterLeaseTheRouterKeepsIsTheOneRenewedOn) {
  // 1 s kept of 9 s granted: renewed every 3 s the mapping would be gone two thirds of the time.
  auto& router = Start({.upnp = true});
  router.SetLeaseCap(1);
  testing::RouterArrivals adds(router, AnAdd);
  auto gateway = Discover();
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 9s).error);
  // The first renewal (3 s after the grant) reads the mapping back; the next one follows on
  // the lease read.
  ASSERT_TRUE(adds.WaitFor(3, 6s + 500ms));
  nat::StopChanges(*gateway, platform::Context(Clock::now()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "port keeper: TCP 4001 -> 4001 kept for 1 s by the router: renewed on that lease\n");
  const auto asked = adds.Requests();
  EXPECT_EQ(asked[1].lease, 9);
  EXPECT_LT(asked[2].lease, 9);
  EXPECT_LT(adds.Gaps()[1], 2s);  // not the 3 s of the lease granted
}

}  // namespace
}  // namespace monitor
