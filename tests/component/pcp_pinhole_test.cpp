// The IPv6 firewall over PCP against the simulated router's PCP over IPv6 (on IPv6 loopback):
// a pinhole opened, updated and closed with one nonce for its whole life, the failures named
// by their kind, and no firewall control where no PCP server answers on IPv6.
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
#include "sim/router/router.h"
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

  testing::SavedSettings saved;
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

}  // namespace
}  // namespace monitor
