// The simulated router's PCP responder, spoken to in raw packets: the rules the agent's PCP
// back-end is tested against must be the RFC's (a mapping belongs to its nonce, the granted
// lifetime and port are the router's, a router of one version refuses the other).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nat/ipv6_address.h"
#include "nat/parse.h"
#include "nat/pcp_codec.h"
#include "nat/pinhole_codec.h"
#include "sim/ports.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

namespace parse = nat::parse;

// One request and its answer (empty after a second of silence), from a socket connected to
// the router (IPv4 or IPv6, by the address's form); its source address is the one the router
// sees.
class Client {
 public:
  // Connecting a UDP socket sends nothing, but it makes the kernel choose the source address,
  // which getsockname then reads back. The tests need that address because a PCP request carries
  // its sender's address and the router compares the two.
  explicit Client(const std::string& gateway, std::uint16_t port = 5351) {
    sockaddr_storage peer{};
    socklen_t len = sim::SocketAddress(gateway, port, &peer);
    fd_ = ::socket(peer.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), len);
    sockaddr_storage self{};
    len = sizeof self;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len);
    if (self.ss_family == AF_INET) {
      // Kept in network byte order, the same form inet_addr gives PcpMappedIpv4 further down.
      self_ = reinterpret_cast<sockaddr_in*>(&self)->sin_addr.s_addr;
      self16_ = parse::PcpMappedIpv4(self_);
    } else {
      // An IPv6 source is copied as it stands and self_ stays 0, so a client on IPv6 must build
      // its requests from self16().
      std::memcpy(self16_.data(), &reinterpret_cast<sockaddr_in6*>(&self)->sin6_addr, self16_.size());
    }
  }
  ~Client() { ::close(fd_); }
  std::uint32_t self() const { return self_; }
  const parse::PcpAddress& self16() const { return self16_; }

  // Sends one datagram and waits up to 1000 ms for one back. The socket is connected, so only
  // datagrams from the router's address and port can arrive here.
  std::vector<std::uint8_t> Ask(const std::uint8_t* data, std::size_t size) {
    ::send(fd_, data, size, 0);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return {};
    // Larger than the longest message PCP allows, so an answer is not cut short and the callers'
    // size checks see its real length.
    std::vector<std::uint8_t> out(1200);
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // A failed recv, such as a refused port reported on the connected socket, gives -1 and so an
    // empty vector, which callers see just as they see silence.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  // Encodes the request, sends it through Ask and checks that the answer parses, has the size of a
  // MAP and belongs to this request. The checks are EXPECTs because an ASSERT cannot return from a
  // function with a value; without a parsed answer the caller gets a default one and goes on.
  parse::PcpAnswer Map(const parse::PcpMap& map) {
    auto request = parse::PcpMapRequest(map);
    auto got = Ask(request.data(), request.size());
    auto answer = parse::ParsePcpAnswer(got.data(), got.size());
    EXPECT_TRUE(answer) << got.size() << " bytes";
    EXPECT_EQ(got.size(), parse::kPcpMapSize);
    if (answer) {
      EXPECT_TRUE(parse::PcpAnswers(*answer, map));
    }
    return answer.value_or(parse::PcpAnswer{});
  }

 private:
  int fd_ = -1;
  std::uint32_t self_ = 0;  // IPv4 only
  parse::PcpAddress self16_{};
};

// The two nonces stand for two owners of one mapping. Their bytes appear in hex in the expected
// log lines below, so a change here must be made there too.
const parse::PcpNonce kA = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const parse::PcpNonce kB = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44};

struct SimRouterPcp : ::testing::Test {
  // Throws instead of returning null, so a test can use the result unchecked; gtest reports the
  // exception as a failure of that test. The caller owns the router and must keep it alive while
  // its client asks.
  std::unique_ptr<sim::Router> Start(bool natpmp, bool pcp, std::uint32_t min_lifetime = 0) {
    auto router = testing::StartSimRouter(
        {.upnp = false, .natpmp = natpmp, .pcp = pcp, .pcp_min_lifetime = min_lifetime});
    if (!router) throw std::runtime_error("cannot start the simulated router");
    return router;
  }
  // Builds a request that is valid for this client: the address field repeats the socket's own
  // source. It reads self(), so it suits IPv4 clients only, and it leaves the suggested port for
  // the caller to set.
  parse::PcpMap Map(const Client& client, const parse::PcpNonce& nonce, std::uint32_t lifetime,
                    std::uint16_t port = 4001) {
    parse::PcpMap map;
    map.nonce = nonce;
    map.internal_port = port;
    map.lifetime = lifetime;
    map.client = parse::PcpMappedIpv4(client.self());
    return map;
  }
};

// The steps share one router and one internal port, and each starts from the table the previous
// one left, so their order matters. The last step shows that a deletion frees the port for a nonce
// that was refused before.
TEST_F(SimRouterPcp, AMappingIsMadeRenewedAndDeletedOnlyWithItsNonce) {
  auto router = Start(true, true);
  Client client(settings.natpmp_gateway);
  // Result 0 is success and 2 is PCP's "not authorized". The expected external port is 0 for a
  // refusal and for a deletion, and held_after tells whether the single mapping is still in the
  // table once the step is done.
  struct Step {
    std::string name;
    parse::PcpNonce nonce;
    std::uint32_t lifetime;
    std::uint16_t suggested;
    std::uint8_t result;
    std::uint16_t external_port;
    bool held_after;
  } steps[] = {
      {"map", kA, 30, 0, 0, 4001, true},
      {"renewal suggesting another port keeps its port", kA, 30, 4100, 0, 4001, true},
      {"renewal with another nonce", kB, 30, 0, 2, 0, true},
      {"deletion with another nonce", kB, 0, 0, 2, 0, true},
      {"deletion", kA, 0, 0, 0, 0, false},
      {"deletion of what is gone", kA, 0, 0, 0, 0, false},
      {"map again, another nonce now", kB, 30, 0, 0, 4001, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto map = Map(client, s.nonce, s.lifetime);
    // A suggested port of 0 means no preference. In the renewal step 4100 is suggested while 4001
    // is held, and the answer must still say 4001.
    map.suggested_port = s.suggested;
    auto answer = client.Map(map);
    EXPECT_EQ(answer.result, s.result);
    EXPECT_EQ(answer.external_port, s.external_port);
    if (s.result == 0) {
      // A deletion asks for lifetime 0 and is answered with 0, and so is a second deletion when
      // nothing is left, so repeating one is harmless.
      EXPECT_EQ(answer.lifetime, s.lifetime);
      EXPECT_EQ(parse::PcpAddressText(answer.external_address), "198.51.100.1");
    } else {
      EXPECT_EQ(answer.lifetime, 30u);  // how long the refusal holds
    }
    // The epoch counts seconds since the router began, and this one has only just started.
    EXPECT_LT(answer.epoch, 5u);
    auto table = router->Mappings();
    // Fatal, because table[0] is read next and must exist.
    ASSERT_EQ(table.size(), s.held_after ? 1u : 0u);
    if (s.held_after) {
      EXPECT_EQ(table[0].via, "pcp");
      EXPECT_EQ(table[0].external_port, 4001);
    }
  }
  auto requests = router->Requests();
  // Refused requests are recorded as well, so all seven steps are in the list.
  ASSERT_EQ(requests.size(), std::size(steps));
  // The client's address is taken from the record itself, as it depends on the machine the test
  // runs on. The nonce is written as two hex digits per byte, so kA begins 01 02 03.
  EXPECT_EQ(requests[0].Line(), "router: pcp Map TCP -> " + requests[0].internal_client +
                                    ":4001 lease 30 s nonce 0102030405060708090a0b0c: ok (port 4001)");
  EXPECT_EQ(requests[2].Line(), "router: pcp Map TCP -> " + requests[2].internal_client +
                                    ":4001 lease 30 s nonce ffeeddccbbaa998877665544: error 2");
  // The wire has no delete operation: a MAP with lifetime 0 is recorded as "Unmap".
  EXPECT_EQ(requests[4].action, "Unmap");
}

TEST_F(SimRouterPcp, TheRouterGrantsItsOwnLifetimeAndPort) {
  auto router = Start(true, true);
  // With 4001 taken by someone else the router moves on to the next port, so the request for 4001
  // is granted 4002.
  router->Occupy("TCP", 4001);
  Client client(settings.natpmp_gateway);
  auto answer = client.Map(Map(client, kA, 30));
  EXPECT_EQ(answer.result, 0);
  EXPECT_EQ(answer.external_port, 4002);
  router->SetExternalAddress("2001:db8::1");
  // A fresh internal port and nonce make this a new mapping, which must carry the address set just
  // before.
  auto v6 = client.Map(Map(client, kB, 30, 5001));
  EXPECT_EQ(parse::PcpAddressText(v6.external_address), "2001:db8::1");
  // The fault is spent on one request: the next one, with the same nonce and port, no longer gets
  // 8 but meets the fault added after it.
  router->AddFault(sim::Fault::Error(sim::Operation::kAdd, 8).Via("pcp"));
  EXPECT_EQ(client.Map(Map(client, kA, 30, 2222)).result, 8);
  router->AddFault(sim::Fault::PortZero(sim::Operation::kAdd).Via("pcp"));
  // Result 0 with external port 0 is a success that grants no usable port. The answer still parses
  // and matches its request, so a caller has to look at the port itself.
  auto zero = client.Map(Map(client, kA, 30, 2222));
  EXPECT_EQ(zero.result, 0);
  EXPECT_EQ(zero.external_port, 0);
  // The client's address field is not the packet's source.
  auto elsewhere = Map(client, kA, 30);
  // The datagram still leaves from the client's own address, so only the field differs and the
  // router answers 12, PCP's address mismatch.
  elsewhere.client = parse::PcpMappedIpv4(inet_addr("203.0.113.99"));
  EXPECT_EQ(client.Map(elsewhere).result, 12);
}

TEST_F(SimRouterPcp, MinimumLifetimeLikeTheRealDaemons) {
  auto router = Start(true, true, 120);
  Client client(settings.natpmp_gateway);
  // 30 s is asked and the router's minimum is 120 s, so 120 is granted. The check inside
  // Client::Map passes too, which shows that a longer lifetime still counts as an answer to the
  // request.
  auto answer = client.Map(Map(client, kA, 30));
  EXPECT_EQ(answer.result, 0);
  EXPECT_EQ(answer.lifetime, 120u);
}

TEST_F(SimRouterPcp, EachVersionRefusedWhereOnlyTheOtherIsServed) {
  {
    // NAT-PMP only: a PCP MAP gets NAT-PMP's UNSUPP_VERSION.
    auto router = Start(true, false);
    // Declared after the router, so it is closed first when the block ends; both are gone before
    // the next block starts a router of the other kind.
    Client client(settings.natpmp_gateway);
    auto request = parse::PcpMapRequest(Map(client, kA, 30));
    auto got = client.Ask(request.data(), request.size());
    auto answer = parse::ParsePcpAnswer(got.data(), got.size());
    ASSERT_TRUE(answer);
    // Version 0 is NAT-PMP's. The PCP reader must accept such an answer rather than drop it, or
    // the agent could not tell an old router from a silent one.
    EXPECT_EQ(answer->version, 0);
    EXPECT_EQ(parse::PcpVerdictOf(answer->result), parse::PcpVerdict::kUnsupportedVersion);
    EXPECT_TRUE(router->Mappings().empty());
  }
  {
    // PCP only: NAT-PMP's address and map requests get PCP's UNSUPP_VERSION; PCP works.
    auto router = Start(false, true);
    Client client(settings.natpmp_gateway);
    auto address = parse::NatpmpAddressRequest();
    // Opcode 2 is NAT-PMP's TCP mapping; the two ports and the lifetime match those of the PCP
    // requests.
    auto natpmp_map = parse::NatpmpMapRequest(2, 4001, 4001, 30);
    // A braced list is evaluated from left to right, so the address request is sent and recorded
    // before the map request.
    for (auto got :
         {client.Ask(address.data(), address.size()), client.Ask(natpmp_map.data(), natpmp_map.size())}) {
      auto answer = parse::ParsePcpAnswer(got.data(), got.size());
      ASSERT_TRUE(answer);
      EXPECT_EQ(got.size(), parse::kPcpHeaderSize);
      EXPECT_EQ(answer->version, 2);
      EXPECT_EQ(answer->result, 1);
      // The NAT-PMP reader rejects this refusal, so only the PCP reader can explain it.
      EXPECT_FALSE(parse::ParseNatpmpAnswer(got.data(), got.size()));
    }
    EXPECT_TRUE(router->Mappings().empty());
    EXPECT_EQ(client.Map(Map(client, kA, 30)).result, 0);
    // ANNOUNCE asks for nothing and changes no mapping, which makes it a way to learn whether a
    // router speaks PCP.
    auto announce = parse::PcpAnnounceRequest(parse::PcpMappedIpv4(client.self()));
    auto got = client.Ask(announce.data(), announce.size());
    auto answer = parse::ParsePcpAnswer(got.data(), got.size());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->opcode, parse::kPcpOpAnnounce);
    EXPECT_EQ(answer->result, 0);
    auto requests = router->Requests();
    // Two refused NAT-PMP requests, then the MAP, then the ANNOUNCE at index 3.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].Line(), "router: pcp Unknown: error 1");
    EXPECT_EQ(requests[3].action, "Announce");
  }
}

// PCP over IPv6: no NAT, so a MAP for the sender's own address opens the firewall, a pinhole
// with its lease (the external port and address answered are the internal ones); the nonce
// rules are a mapping's. The agent's own pinhole requests, over IPv6 loopback.
TEST_F(SimRouterPcp, OverIpv6AMapOpensAPinholeForTheSendersOwnAddress) {
  // Calls the helper directly instead of Start, since a null router here means a machine without
  // IPv6 and must skip the test, not fail it.
  auto router = testing::StartSimRouter({.upnp = false, .natpmp = true, .pcp = true, .pcp6 = true});
  if (!router) GTEST_SKIP() << "no IPv6 loopback for the router's PCP over IPv6";
  Client client("::1", router->pcp6_port());
  nat::Ipv6Bytes self{};
  std::copy(client.self16().begin(), client.self16().end(), self.begin());
  // Fatal, because the table and log lines expected below all spell the client as ::1.
  ASSERT_EQ(nat::Ipv6Text(self), "::1");
  struct Step {
    std::string name;
    parse::PcpNonce nonce;
    std::uint32_t lifetime;
    std::uint8_t result;
    // A refused request must leave the lease alone: after the renewal to 90, the attempts with kB
    // asking for 30 and 0 both still find 90.
    std::int64_t lease_after;  // -1: no pinhole
  } steps[] = {
      {"map", kA, 30, 0, 30},
      {"renewal with a new lifetime", kA, 90, 0, 90},
      {"renewal with another nonce", kB, 30, 2, 90},
      {"deletion with another nonce", kB, 0, 2, 90},
      {"deletion", kA, 0, 0, -1},
      {"deletion of what is gone", kA, 0, 0, -1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto map = parse::PcpPinholeMap(s.nonce, self, s.lifetime);
    auto answer = client.Map(map);
    EXPECT_EQ(answer.result, s.result);
    // A deletion succeeds with result 0 but grants nothing, so a zero lifetime must not count as a
    // granted pinhole.
    EXPECT_EQ(parse::PcpPinholeGranted(answer, map), s.result == 0 && s.lifetime != 0);
    if (s.result == 0 && s.lifetime != 0) {
      EXPECT_EQ(answer.lifetime, s.lifetime);
      EXPECT_EQ(answer.external_port, parse::kPinholePort);
      EXPECT_EQ(parse::PcpAddressText(answer.external_address), "::1");
    }
    auto table = router->Pinholes();
    ASSERT_EQ(table.size(), s.lease_after < 0 ? 0u : 1u);
    if (s.lease_after >= 0) {
      EXPECT_EQ(table[0].via, "pcp6");
      EXPECT_EQ(table[0].internal_client, "::1");
      EXPECT_EQ(table[0].internal_port, 4001);
      // 6 is the IP protocol number of TCP.
      EXPECT_EQ(table[0].protocol, 6);
      EXPECT_EQ(table[0].lease, s.lease_after);
    }
  }
  EXPECT_TRUE(router->Mappings().empty());  // nothing of the NAT's table
  std::vector<std::string> lines;
  // A line names the pinhole only when the request reached one: the refusals for kB and the second
  // deletion carry no number, while the renewal repeats number 1.
  for (const auto& r : router->Requests()) lines.push_back(r.Line());
  const std::string a = " nonce 0102030405060708090a0b0c", b = " nonce ffeeddccbbaa998877665544";
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "router: pcp6 Map TCP external 4001 -> ::1:4001 lease 30 s" + a + " pinhole 1: ok (port 4001)",
          "router: pcp6 Map TCP external 4001 -> ::1:4001 lease 90 s" + a + " pinhole 1: ok (port 4001)",
          "router: pcp6 Map TCP external 4001 -> ::1:4001 lease 30 s" + b + ": error 2",
          "router: pcp6 Unmap TCP external 4001 -> ::1:4001 lease 0 s" + b + ": error 2",
          "router: pcp6 Unmap TCP external 4001 -> ::1:4001 lease 0 s" + a + " pinhole 1: ok",
          "router: pcp6 Unmap TCP external 4001 -> ::1:4001 lease 0 s" + a + ": ok",
      }));

  // Faults of their own; a lifetime that passes closes the pinhole; the IPv4 side still maps.
  router->AddFault(sim::Fault::Error(sim::Operation::kAdd, 8).Via("pcp6"));
  EXPECT_EQ(client.Map(parse::PcpPinholeMap(kA, self, 30)).result, 8);
  router->AddFault(sim::Fault::Silence(sim::Operation::kAdd).Via("pcp6"));
  // Goes through Ask because Client::Map would report the missing answer as a failure.
  auto request = parse::PcpMapRequest(parse::PcpPinholeMap(kA, self, 30));
  EXPECT_TRUE(client.Ask(request.data(), request.size()).empty());
  // Neither the refused nor the unanswered request may leave a pinhole behind.
  EXPECT_TRUE(router->Pinholes().empty());
  EXPECT_TRUE(parse::PcpPinholeGranted(client.Map(parse::PcpPinholeMap(kA, self, 1)),
                                       parse::PcpPinholeMap(kA, self, 1)));
  EXPECT_EQ(router->Pinholes().size(), 1u);
  // The lease is 1 s, so 1300 ms leaves a margin of 300 ms for the pinhole to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(router->Pinholes().empty());
  Client v4(settings.natpmp_gateway);
  EXPECT_EQ(v4.Map(Map(v4, kA, 30)).result, 0);
  // The same nonce and port over IPv4 fill the NAT's table and leave the pinholes empty, so the
  // two tables are separate.
  EXPECT_EQ(router->Mappings().size(), 1u);
  EXPECT_TRUE(router->Pinholes().empty());
}

}  // namespace
}  // namespace monitor
