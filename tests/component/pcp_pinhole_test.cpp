// The IPv6 firewall over PCP against the simulated router's PCP over IPv6 (on IPv6 loopback):
// a pinhole opened, updated and closed with one nonce for its whole life, the failures named
// by their kind, and no firewall control where no PCP server answers on IPv6; and the swarm
// port's pinhole kept by the NAT layer behind a PCP gateway, in a network namespace of the
// test's own where the router's IPv6 address and the device's are on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nat/backend.h"
#include "nat/ipv6_address.h"
#include "nat/nat.h"
#include "sim/router/router.h"
#include "support/agent_state.h"
#include "support/fixtures.h"
#include "support/ipv6_network.h"
#include "support/nat_fixture.h"
#include "support/server_test.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nat::detail::Bound;
using nat::detail::Fault;
using sim::Operation;

constexpr std::chrono::milliseconds kLimit{300};

nat::Ipv6Bytes Loopback() {
  nat::Ipv6Bytes out{};
  out[15] = 1;
  return out;
}

struct PcpPinhole : ::testing::Test {
  void SetUp() override {
    router = testing::StartSimRouter({.upnp = false, .natpmp = true, .pcp = true, .pcp6 = true});
    if (!router) GTEST_SKIP() << "no IPv6 loopback for the router's PCP over IPv6";
    gateway.address = Loopback();
    gateway.port = router->pcp6_port();
    firewall = nat::detail::FindPcpPinholes(gateway, kLimit, Bound{kLimit});
    ASSERT_TRUE(firewall);
  }
  // The nonces of the router's record, in order.
  std::vector<std::string> Nonces() const {
    std::vector<std::string> out;
    for (const auto& r : router->Requests())
      if (r.via == "pcp6" && r.action != "Announce") out.push_back(r.nonce);
    return out;
  }

  testing::SavedAgentState saved;
  std::unique_ptr<sim::Router> router;
  nat::detail::Pcp6Gateway gateway;
  std::unique_ptr<nat::detail::PinholeBackend> firewall;
};

TEST_F(PcpPinhole, APinholeIsOpenedUpdatedAndClosedWithOneNonce) {
  EXPECT_EQ(firewall->Describe(), "PCP [::1]:" + std::to_string(gateway.port));
  EXPECT_EQ(firewall->Limit(), kLimit);
  auto opened = firewall->Open(Loopback(), 30s, Bound{kLimit});
  ASSERT_TRUE(opened.ok()) << *opened.error;
  EXPECT_EQ(opened.value.client, Loopback());
  EXPECT_EQ(opened.value.lease, 30s);
  auto table = router->Pinholes();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].via, "pcp6");
  EXPECT_EQ(table[0].internal_client, "::1");
  EXPECT_EQ(table[0].internal_port, 4001);
  EXPECT_EQ(table[0].lease, 30);

  // Asked again (an answer lost), then updated: the same pinhole, under the same nonce.
  auto again = firewall->Open(Loopback(), 30s, Bound{kLimit});
  ASSERT_TRUE(again.ok()) << *again.error;
  EXPECT_EQ(again.value.id, opened.value.id);
  auto updated = firewall->Update(opened.value, 90s, Bound{kLimit});
  ASSERT_TRUE(updated.ok()) << *updated.error;
  EXPECT_EQ(updated.value.lease, 90s);
  EXPECT_EQ(updated.value.id, opened.value.id);
  ASSERT_EQ(router->Pinholes().size(), 1u);
  EXPECT_EQ(router->Pinholes()[0].lease, 90);
  // A lease outside the IGD's range is held within it, never 0 (which deletes).
  auto held = firewall->Update(opened.value, 0s, Bound{kLimit});
  ASSERT_TRUE(held.ok()) << *held.error;
  EXPECT_EQ(router->Pinholes().at(0).lease, 1);

  auto closed = firewall->Close(opened.value, Bound{kLimit});
  EXPECT_TRUE(closed.ok()) << *closed.error;
  EXPECT_EQ(closed.value.lease, 0s);  // gone at once
  EXPECT_TRUE(router->Pinholes().empty());
  // Closed already: still a success. Opened anew: a new nonce.
  EXPECT_TRUE(firewall->Close(opened.value, Bound{kLimit}).ok());
  auto fresh = firewall->Open(Loopback(), 30s, Bound{kLimit});
  ASSERT_TRUE(fresh.ok()) << *fresh.error;
  EXPECT_NE(fresh.value.id, opened.value.id);

  auto nonces = Nonces();
  ASSERT_EQ(nonces.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(nonces.begin(), nonces.begin() + 6),
            std::vector<std::string>(6, nonces[0]));
  EXPECT_NE(nonces[6], nonces[0]);
  EXPECT_EQ(router->Requests().back().lease, 30);
}

TEST_F(PcpPinhole, EachFailureNamesItsKind) {
  auto opened = firewall->Open(Loopback(), 30s, Bound{kLimit});
  ASSERT_TRUE(opened.ok()) << *opened.error;
  struct Case {
    std::string name;
    sim::Fault fault;
    bool close;  // else an update
    Fault kind;
    int code;
    std::string error;
  } cases[] = {
      {"refused update", sim::Fault::Error(Operation::kAdd, 2), false, Fault::kRouterError, 2,
       "PCP: NOT_AUTHORIZED"},
      {"silent update", sim::Fault::Silence(Operation::kAdd, 10), false, Fault::kTimeout, 0,
       "PCP: no answer within 300 ms"},
      {"refused closing", sim::Fault::Error(Operation::kDelete, 3), true, Fault::kRouterError, 3,
       "PCP: MALFORMED_REQUEST"},
      {"silent closing", sim::Fault::Silence(Operation::kDelete, 10), true, Fault::kTimeout, 0,
       "PCP: no answer within 300 ms"},
      // As the router daemon of the tests answers the closing of what it no longer holds.
      {"closing answered NO_RESOURCES", sim::Fault::Error(Operation::kDelete, 8), true, Fault::kNone, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    router->AddFault(c.fault.Via("pcp6"));
    const auto begin = Clock::now();
    auto got = c.close ? firewall->Close(opened.value, Bound{kLimit})
                       : firewall->Update(opened.value, 30s, Bound{kLimit});
    EXPECT_LT(Clock::now() - begin, kLimit + 500ms);
    EXPECT_EQ(got.fault, c.kind);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.error.value_or(""), c.error);
    router->ClearFaults();
  }
  // A deletion refused (as the router daemon of the tests refuses it once it renewed the
  // pinhole): the pinhole is given the shortest lease instead, and the closing says so.
  router->AddFault(sim::Fault::Error(Operation::kDelete, 2).Via("pcp6"));
  auto shortened = firewall->Close(opened.value, Bound{kLimit});
  EXPECT_TRUE(shortened.ok()) << *shortened.error;
  EXPECT_EQ(shortened.value.lease, 1s);
  ASSERT_EQ(router->Pinholes().size(), 1u);
  EXPECT_EQ(router->Pinholes()[0].lease, 1);
  EXPECT_EQ(router->Requests().back().lease, 1);
  // The device's address gone from this host: nothing is sent.
  nat::Ipv6Bytes gone = Loopback();
  gone[0] = 0x20, gone[1] = 0x01, gone[2] = 0x0d, gone[3] = 0xb8;
  auto local = firewall->Open(gone, 30s, Bound{kLimit});
  EXPECT_EQ(local.fault, Fault::kLocal);
  EXPECT_EQ(local.error.value_or(""), "PCP: cannot send from 2001:db8::1");
  // The router gone: its port refuses.
  router->Stop();
  auto refused = firewall->Update(opened.value, 30s, Bound{kLimit});
  EXPECT_EQ(refused.fault, Fault::kRefused);
}

TEST_F(PcpPinhole, NoFirewallWhereNoPcpServerAnswersOnIpv6) {
  // A port that takes packets and never answers.
  int silent = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  self.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof self;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&self), &len), 0);
  nat::detail::Pcp6Gateway mute = gateway;
  mute.port = ntohs(self.sin6_port);
  auto begin = Clock::now();
  EXPECT_FALSE(nat::detail::FindPcpPinholes(mute, kLimit, Bound{kLimit}));
  EXPECT_GE(Clock::now() - begin, kLimit);
  EXPECT_LT(Clock::now() - begin, kLimit + 500ms);
  ::close(silent);
  // Nothing on the port: refused at once, not waited for.
  router->Stop();
  begin = Clock::now();
  EXPECT_FALSE(nat::detail::FindPcpPinholes(gateway, kLimit, Bound{2s}));
  EXPECT_LT(Clock::now() - begin, 1s);
}

// Behind a PCP gateway the pass's KeepPinhole finds its firewall at the default IPv6 route's
// gateway (one ANNOUNCE), opens the swarm port to the device's global address from that
// address, renews it on the keeper's schedule under one nonce and closes it at the shutdown;
// one line, when it opened.
class PcpKeeper : public testing::NatRouterTest {
 protected:
  void SetUp() override {
    NatRouterTest::SetUp();
    if (auto why = testing::OwnNetworkWithIpv6({"2001:db8:1::1", "2001:db8:1::10"}); !why.empty())
      GTEST_SKIP() << why;
    list_ = dir_.path() + "/if_inet6";
    testing::WriteFile(list_, "20010db8000100000000000000000010 01 40 00 80 eth0\n");
    settings.ipv6_route_list = dir_.path() + "/ipv6_route";
    testing::WriteFile(settings.ipv6_route_list,
                       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                       "20010db8000100000000000000000001 00000400 00000001 00000000 00000003       lo\n");
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : router_->Requests())
      if (r.via == "pcp6") out.push_back(r.action + " " + std::to_string(r.lease) + " " + r.nonce);
    return out;
  }

  testing::TempDir dir_;
  std::string list_;
};

TEST_F(PcpKeeper, ThePinholeIsOpenedKeptAndClosedOverPcp) {
  Start({.upnp = false,
         .natpmp = true,
         .pcp = true,
         .pcp6 = true,
         .pcp6_address = "2001:db8:1::1",
         .pcp6_port = 5351});
  auto gateway = Discover();
  ASSERT_EQ(nat::Describe(*gateway).rfind("PCP ", 0), 0u);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);  // renewed a third of the lease later, each time
  ASSERT_TRUE(testing::Eventually([&] { return Calls().size() >= 4; }, 5s));  // two renewals
  nat::StopChanges(*gateway, platform::DeadlineIn(1s));
  nat::ClosePinhole(*gateway, platform::DeadlineIn(2s));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "port keeper: IPv6 TCP 4001 to 2001:db8:1::10 opened\n");

  auto calls = Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[0], "Announce -1 ");
  const std::string nonce = calls[1].substr(calls[1].rfind(' ') + 1);
  EXPECT_EQ(nonce.size(), 24u);
  for (std::size_t i = 1; i + 1 < calls.size(); ++i) EXPECT_EQ(calls[i], "Map 3 " + nonce) << i;
  EXPECT_EQ(calls.back(), "Unmap 0 " + nonce);
  for (const auto& r : router_->Requests())
    if (r.via == "pcp6" && r.action != "Announce") {
      EXPECT_EQ(r.internal_client, "2001:db8:1::10");  // sent from the device's address
      EXPECT_EQ(r.internal_port, 4001);
    }
  EXPECT_TRUE(router_->Pinholes().empty());
}

TEST_F(PcpKeeper, WithoutPcpOverIpv6NothingChangesAndNothingIsSaid) {
  Start({.upnp = false, .natpmp = true, .pcp = true});  // PCP over IPv4 only
  auto gateway = Discover();
  const auto before = router_->Requests().size();
  ::testing::internal::CaptureStderr();
  nat::KeepPinhole(*gateway, list_, 3s);
  nat::KeepPinhole(*gateway, list_, 3s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(router_->Requests().size(), before);  // nothing asked over IPv4 for it either
  EXPECT_TRUE(router_->Pinholes().empty());
  nat::StopChanges(*gateway, platform::DeadlineIn(1s));
  nat::ClosePinhole(*gateway, platform::DeadlineIn(2s));
}

}  // namespace
}  // namespace monitor
