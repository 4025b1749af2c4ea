// The swarm port's IPv6 pinhole, kept beside the IPv4 mappings against the simulated router's
// IGD v2 firewall service. Each test runs in a network namespace of its own: the device's
// global addresses and the router's IPv6 address are on its loopback, so that the router's
// check of the sender (a pinhole only for the address that asks) is the real one. The
// device's addresses as the agent reads them are a list of the kernel's form in a file.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/liveness.h"
#include "nat/nat.h"
#include "sim/router/router.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/ipv6_network.h"
#include "support/nat_fixture.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kRouter6[] = "2001:db8:1::1";
constexpr char kDevice[] = "2001:db8:1::10";
constexpr char kDeviceLater[] = "2001:db8:1::20";

// The router's and the device's addresses on this test's own loopback; empty, else why not.
std::string OwnNetworkWithIpv6() {
  return testing::OwnNetworkWithIpv6({kRouter6, kDevice, kDeviceLater});
}

// One line of the kernel's list: 32 hex digits, index, prefix, scope, flags, name.
std::string KernelLine(const std::string& hex, unsigned flags) {
  char tail[64];
  std::snprintf(tail, sizeof tail, " 01 40 00 %02x eth0\n", flags);
  return hex + tail;
}
const std::string kDeviceLine = KernelLine("20010db8000100000000000000000010", 0x80);
const std::string kDeviceLaterLine = KernelLine("20010db8000100000000000000000020", 0x80);
const std::string kLinkLocalLine = KernelLine("fe800000000000000000000000000010", 0x80);
const std::string kUniqueLocalLine = KernelLine("fd000000000000000000000000000010", 0x80);

std::string Opened(const char* address) {
  return std::string("port keeper: IPv6 TCP 4001 to ") + address + " opened\n";
}

// Described over IPv4 and served on both families, as a router daemon does.
testing::SimRouterSetup DualStack() {
  testing::SimRouterSetup setup;
  setup.ipv6_firewall = true;
  setup.firewall_address = kRouter6;
  setup.firewall_dual_stack = true;
  return setup;
}

class Pinhole : public testing::NatRouterTest {
 protected:
  void SetUp() override {
    NatRouterTest::SetUp();
    if (auto why = OwnNetworkWithIpv6(); !why.empty()) GTEST_SKIP() << why;
    list_ = dir_.path() + "/if_inet6";
    List(kDeviceLine);
    // The router's firewall, described over IPv4, is asked on the same port and path at the
    // default IPv6 route's gateway.
    settings.ipv6_route_list = dir_.path() + "/ipv6_route";
    testing::WriteFile(settings.ipv6_route_list, testing::kDefaultRouteVia2001Db8_1_1);
  }
  void List(const std::string& lines) { testing::WriteFile(list_, lines); }
  // The router with its firewall service on its IPv6 address too (its description read over
  // IPv4), the gateway found, and its IPv4 mapping of the swarm port made.
  std::shared_ptr<nat::Gateway> Gateway(testing::SimRouterSetup setup = DualStack()) {
    setup.igd_version = 2;
    Start(setup);
    auto gateway = Discover();
    EXPECT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s).error);
    return gateway;
  }
  // The firewall service's record, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : router_->Requests())
      if (r.via == "upnp6") out.push_back(r.Line());
    return out;
  }
  bool CallsReach(std::size_t count, std::chrono::milliseconds limit) const {
    return testing::Eventually([&] { return Calls().size() >= count; }, limit);
  }

  testing::TempDir dir_;
  std::string list_;
};

const std::string kStatus = "router: upnp6 GetFirewallStatus: ok";
std::string Added(const char* address, int id) {
  return std::string("router: upnp6 AddPinhole TCP -> ") + address + ":4001 lease 3 s pinhole " +
         std::to_string(id) + ": ok";
}
std::string Updated(int id) {
  return "router: upnp6 UpdatePinhole lease 3 s pinhole " + std::to_string(id) + ": ok";
}
std::string Deleted(int id) {
  return "router: upnp6 DeletePinhole pinhole " + std::to_string(id) + ": ok";
}

TEST_F(Pinhole, IsOpenedToTheGlobalAddressKeptByUpdatesAndClosedWithOneLine) {
  auto gateway = Gateway();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);  // kept a third of the lease later, each time
  ASSERT_TRUE(CallsReach(4, 5s));         // two updates
  nat::KeepPinhole(*gateway, list_, 3s);  // the next pass: the same pinhole, updated
  nat::StopChanges(*gateway, platform::DeadlineIn(1s));
  nat::ClosePinhole(*gateway, platform::DeadlineIn(2s));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), Opened(kDevice));

  auto calls = Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{kStatus, Added(kDevice, 1)}));
  for (std::size_t i = 2; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], Updated(1)) << i;
  EXPECT_EQ(calls.back(), Deleted(1));
  EXPECT_TRUE(router_->Pinholes().empty());
  // Only the swarm port, ever; the IPv4 mapping untouched by it.
  for (const auto& r : router_->Requests())
    if (r.via == "upnp6" && r.action == "AddPinhole") {
      EXPECT_EQ(r.internal_port, 4001);
    }
  EXPECT_EQ(router_->Mappings().size(), 1u);
}

TEST_F(Pinhole, ASilentFirewallHoldsTheClosingNoLongerThanItsDeadline) {
  timing.nat_soap = 3000ms;  // the exchange's own limit, past the closing's deadline
  auto gateway = Gateway();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  ASSERT_TRUE(CallsReach(2, 5s));
  nat::StopChanges(*gateway, platform::DeadlineIn(1s));
  router_->AddFault(sim::Fault::Silence(sim::Operation::kDelete).Via("upnp6"));
  const auto begin = Clock::now();
  nat::ClosePinhole(*gateway, platform::Context(begin + 500ms));
  const auto took = Clock::now() - begin;
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(took, 1500ms);  // the deadline and a loaded machine's slack, not the exchange's limit
  // Not closed: its lease ends it.
  EXPECT_EQ(router_->Pinholes().size(), 1u);
}

TEST_F(Pinhole, DescribedOverIpv4ItIsAskedOverIpv6AtTheDefaultRoutesGateway) {
  auto gateway = Gateway(DualStack());
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), Opened(kDevice));
  EXPECT_EQ(Calls(), (std::vector<std::string>{kStatus, Added(kDevice, 1)}));
  nat::StopChanges(*gateway, platform::DeadlineIn(1s));
  nat::ClosePinhole(*gateway, platform::DeadlineIn(2s));
  EXPECT_TRUE(router_->Pinholes().empty());
}

TEST_F(Pinhole, FollowsTheAddressWhenTheChoiceChanges) {
  auto gateway = Gateway();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  List(kDeviceLaterLine);  // the old address gone, a new one there
  ASSERT_TRUE(CallsReach(5, 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), Opened(kDevice) + Opened(kDeviceLater));
  auto calls = Calls();
  EXPECT_EQ(
      std::vector<std::string>(calls.begin(), calls.begin() + 5),
      (std::vector<std::string>{kStatus, Added(kDevice, 1), Deleted(1), kStatus, Added(kDeviceLater, 2)}));
  auto table = router_->Pinholes();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].internal_client, kDeviceLater);
}

TEST_F(Pinhole, ARouterThatForgetsItIsToldOnceAndOpenedAgain) {
  auto gateway = Gateway();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  router_->ForgetPinholes();
  ASSERT_TRUE(CallsReach(5, 5s));  // the update that finds it gone, then the add
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            Opened(kDevice) + "port keeper: IPv6 TCP 4001 to " + kDevice +
                " lost: UPnP UpdatePinhole: error 704 NoSuchEntry\n" + Opened(kDevice));
  auto table = router_->Pinholes();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].unique_id, 2);
}

struct Refusal {
  const char* name;
  testing::SimRouterSetup setup;
  std::string why;
  bool routed = true;  // a default IPv6 route
};
void PrintTo(const Refusal& c, std::ostream* os) {
  *os << c.name;
}

class PinholeRefused : public Pinhole, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PinholeRefused, IsToldOnceAndAskedAgainOnScheduleWithoutAWord) {
  if (!GetParam().routed) testing::WriteFile(settings.ipv6_route_list, "");
  auto gateway = Gateway(GetParam().setup);
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  const std::size_t first = Calls().size();
  ASSERT_TRUE(CallsReach(first + 2 * first, 5s));  // two more tries a second apart
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("port keeper: IPv6 TCP 4001 to ") + kDevice + " refused: " + GetParam().why + "\n");
  EXPECT_TRUE(router_->Pinholes().empty());
}

testing::SimRouterSetup Closed(bool enabled, bool inbound) {
  testing::SimRouterSetup setup = DualStack();
  setup.firewall_enabled = enabled;
  setup.inbound_pinholes = inbound;
  return setup;
}

INSTANTIATE_TEST_SUITE_P(
    Routers, PinholeRefused,
    ::testing::Values(
        Refusal{"Disabled", Closed(false, true), "UPnP GetFirewallStatus: firewall disabled"},
        Refusal{"NoInbound", Closed(true, false), "UPnP GetFirewallStatus: inbound pinholes not allowed"},
        // No IPv6 default route: asked over IPv4, where the router sees an IPv4 sender.
        Refusal{"AskedOverIpv4", DualStack(), "UPnP AddPinhole: error 606 Action not authorized", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unchanged {
  const char* name;
  bool service;
  int igd_version;
  std::string list;
  bool elsewhere = false;  // the service on another port of another address than the description's
};
void PrintTo(const Unchanged& c, std::ostream* os) {
  *os << c.name;
}

class PinholeNone : public Pinhole, public ::testing::WithParamInterface<Unchanged> {};

TEST_P(PinholeNone, ChangesNothingAtAll) {
  const auto& c = GetParam();
  testing::SimRouterSetup setup;
  setup.ipv6_firewall = c.service;
  setup.igd_version = c.igd_version;
  if (c.service) setup.firewall_address = kRouter6;
  setup.firewall_dual_stack = !c.elsewhere;
  Start(setup);
  auto gateway = Discover();
  ASSERT_FALSE(nat::AddPortMapping(*gateway, "tcp", 4001, "SN", 30s).error);  // not renewed meanwhile
  List(c.list);
  const auto before = router_->Requests().size();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  nat::KeepPinhole(*gateway, list_, 3s);
  std::this_thread::sleep_for(1500ms);  // the keeper's steps, had it any
  nat::StopChanges(*gateway, platform::DeadlineIn(1s));
  nat::ClosePinhole(*gateway, platform::DeadlineIn(1s));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto requests = router_->Requests();
  EXPECT_EQ(requests.size(), before) << requests.back().Line();
}

INSTANTIATE_TEST_SUITE_P(Cases, PinholeNone,
                         ::testing::Values(Unchanged{"NoFirewallService", false, 2, kDeviceLine},
                                           Unchanged{"IgdV1", true, 1, kDeviceLine},
                                           Unchanged{"NoGlobalAddress", true, 2,
                                                     kLinkLocalLine + kUniqueLocalLine},
                                           Unchanged{"NoAddressList", true, 2, ""},
                                           Unchanged{"FirewallServiceElsewhere", true, 2, kDeviceLine, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both exits of the agent close it: the signal shutdown and the exit for a restart. Each
// runs in a process of its own (a death test) with its own namespace and router, which
// records to a file that outlives it.
struct Exit {
  const char* name;
  bool restart;
};
void PrintTo(const Exit& c, std::ostream* os) {
  *os << c.name;
}

class PinholeExit : public ::testing::TestWithParam<Exit> {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  testing::TempDir dir;
};

TEST_P(PinholeExit, ClosesThePinhole) {
  const std::string record = dir.path() + "/record";
  ::setenv("VELMOR_TEST_DIR", dir.path().c_str(), 0);
  const bool restart = GetParam().restart;
  EXPECT_EXIT(
      {
        if (!OwnNetworkWithIpv6().empty()) _exit(3);
        const std::string here = std::getenv("VELMOR_TEST_DIR");
        testing::WriteFile(here + "/if_inet6", kDeviceLine);
        sim::RouterOptions options;
        options.igd_version = 2;
        options.ipv6_firewall = true;
        options.firewall_address = kRouter6;
        options.firewall_dual_stack = true;
        options.http_address = "127.0.0.9";  // the gateway, with no NAT-PMP
        options.record_file = here + "/record";
        sim::Router router;
        if (!router.Start(options)) _exit(4);
        settings.igd_url = router.RootUrl();
        settings.natpmp_gateway = "127.0.0.9";
        settings.ipv6_route_list = here + "/ipv6_route";
        testing::WriteFile(settings.ipv6_route_list, testing::kDefaultRouteVia2001Db8_1_1);
        timing.nat_discovery = 2000ms;
        auto found = nat::DiscoverGateway(NatOptions());
        if (!found.value) _exit(5);
        if (nat::AddPortMapping(*found.value, "tcp", 4001, "SN1", 30s).error) _exit(6);
        nat::KeepPinhole(*found.value, here + "/if_inet6", 30s);
        if (router.Pinholes().size() != 1) _exit(7);
        Nats.Set(found.value);
        if (restart) agent::EndForRestart("light job failed 20 times in a row");
        agent::ShutDownFor(SIGTERM);
        _exit(router.Pinholes().empty() ? 0 : 8);
      },
      ::testing::ExitedWithCode(restart ? 1 : 0), "");
  ::unsetenv("VELMOR_TEST_DIR");
  // The firewall service's actions as recorded, each with its outcome.
  std::vector<std::string> actions;
  std::istringstream lines(testing::ReadFile(record));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"via\":\"upnp6\"") == std::string::npos) continue;
    auto json = nlohmann::json::parse(line);
    actions.push_back(json["action"].get<std::string>() + " " + json["outcome"].get<std::string>());
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"GetFirewallStatus ok", "AddPinhole ok", "DeletePinhole ok"}));
}

INSTANTIATE_TEST_SUITE_P(Exits, PinholeExit, ::testing::Values(Exit{"Signal", false}, Exit{"Restart", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace monitor
