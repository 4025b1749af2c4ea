// The choice among gateways and what an external address says: pure functions, tabled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat/address.h"
#include "nat/choice.h"

namespace monitor::nat {
namespace {

TEST(NatAddress, WhichExternalAddressesMeanAnotherNatInFront) {
  struct Case {
    std::string address;
    Reach reach;
    std::string kind = "";  // as the router command names it; empty: "private"
  } cases[] = {
      {"203.0.113.9", Reach::kPublic, "public"},  // documentation ranges count as public
      {"198.51.100.1", Reach::kPublic, "public"},
      {"192.0.2.1", Reach::kPublic, "public"},
      {"8.8.8.8", Reach::kPublic, "public"},
      {"9.255.255.255", Reach::kPublic, "public"},
      {"10.0.0.1", Reach::kBehindNat},
      {"11.0.0.1", Reach::kPublic, "public"},
      {"172.15.255.255", Reach::kPublic, "public"},
      {"172.16.0.1", Reach::kBehindNat},
      {"172.31.255.255", Reach::kBehindNat},
      {"172.32.0.0", Reach::kPublic, "public"},
      {"192.168.1.1", Reach::kBehindNat},
      {"192.169.0.1", Reach::kPublic, "public"},
      {"100.63.255.255", Reach::kPublic, "public"},
      {"100.64.0.1", Reach::kBehindNat, "shared"},  // shared: carrier-grade NAT
      {"100.127.255.255", Reach::kBehindNat, "shared"},
      {"100.128.0.0", Reach::kPublic, "public"},
      {"169.254.3.4", Reach::kBehindNat, "link-local"},
      {"127.0.0.1", Reach::kBehindNat, "loopback"},
      {"0.0.0.0", Reach::kBehindNat, "unspecified"},
      {"2001:db8::1", Reach::kPublic, "public"},
      {"2a00:1450::1", Reach::kPublic, "public"},
      {"fe80::1", Reach::kBehindNat, "link-local"},
      {"fd12:3456::1", Reach::kBehindNat},
      {"::1", Reach::kBehindNat, "loopback"},
      {"::", Reach::kBehindNat, "unspecified"},
      {"::ffff:10.1.2.3", Reach::kBehindNat},
      {"::ffff:203.0.113.9", Reach::kPublic, "public"},
      {"", Reach::kNone, "none"},
      {"10.0.0.1 ", Reach::kNone, "none"},
      {"999.1.1.1", Reach::kNone, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ReachOf(c.address), c.reach);
    EXPECT_EQ(KindOf(c.address), c.kind.empty() ? "private" : c.kind);
  }
}

// The values go into Standing by position. Gateway and external address are both strings, so
// swapping them still compiles and quietly tests something else. The name matters only to the last
// tie-break, hence its empty default.
Standing At(std::string gateway, bool connected, std::string external, int rank, std::string name = "") {
  return {std::move(gateway), connected, std::move(external), rank, std::move(name)};
}

// The facts are compared one after the other and the first difference settles it. To show that,
// the first rows give the loser the advantage in later facts: the gateway at the default route
// wins although it is unconnected, has a private external address and speaks only NAT-PMP.
TEST(NatChoice, RanksDefaultRouteThenConnectedThenPublicThenProtocol) {
  const std::string route = "192.168.1.1";
  struct Case {
    std::string name;
    Standing better, worse;
    Fact decisive;  // what the survey names as the reason
  } cases[] = {
      {"the default route's gateway over a connected public one elsewhere",
       At(route, false, "10.0.0.2", kRankNatpmp), At("192.168.1.2", true, "203.0.113.9", kRankUpnpV2),
       Fact::kDefaultRoute},
      {"connected over a public address", At(route, true, "10.0.0.2", kRankNatpmp),
       At(route, false, "203.0.113.9", kRankUpnpV2), Fact::kConnected},
      {"public over private", At(route, true, "203.0.113.9", kRankNatpmp),
       At(route, true, "10.0.0.2", kRankUpnpV2), Fact::kExternalAddress},
      {"shared counts as private, private over none", At(route, true, "100.64.0.1", kRankNatpmp),
       At(route, true, "", kRankUpnpV2), Fact::kExternalAddress},
      {"IGD v2 over v1", At(route, true, "203.0.113.9", kRankUpnpV2),
       At(route, true, "203.0.113.9", kRankUpnpV1), Fact::kProtocol},
      {"PCP over NAT-PMP", At(route, true, "203.0.113.9", kRankPcp),
       At(route, true, "203.0.113.9", kRankNatpmp), Fact::kProtocol},
      {"UPnP over NAT-PMP when all else is equal", At(route, true, "203.0.113.9", kRankUpnpV1),
       At(route, true, "203.0.113.9", kRankNatpmp), Fact::kProtocol},
      {"then the lower address", At("192.168.1.2", true, "203.0.113.9", kRankNatpmp),
       At("192.168.1.3", true, "203.0.113.9", kRankNatpmp), Fact::kTieBreak},
      {"then the name", At(route, true, "203.0.113.9", kRankUpnpV1, "UPnP http://192.168.1.1:1/a"),
       At(route, true, "203.0.113.9", kRankUpnpV1, "UPnP http://192.168.1.1:1/b"), Fact::kTieBreak},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are asked, so a comparison that says yes to either order fails here.
    EXPECT_TRUE(Better(c.better, c.worse, route));
    EXPECT_FALSE(Better(c.worse, c.better, route));
    // The deciding fact belongs to the pair, not to the winner, so swapping the arguments must not
    // change it.
    EXPECT_EQ(Decisive(c.better, c.worse, route), c.decisive);
    EXPECT_EQ(Decisive(c.worse, c.better, route), c.decisive);
  }
  // Without a default route nobody is at it: the next facts decide.
  EXPECT_TRUE(Better(At("192.168.1.9", true, "203.0.113.9", kRankNatpmp),
                     At("192.168.1.1", false, "203.0.113.9", kRankNatpmp), ""));
  // Two equal standings: neither is better. A standard algorithm that orders by such a comparison
  // needs this answer to be false.
  EXPECT_FALSE(Better(At(route, true, "203.0.113.9", kRankNatpmp),
                      At(route, true, "203.0.113.9", kRankNatpmp), route));
}

// The table has the form of /proc/net/route on a little-endian machine, where an address is
// printed as one hexadecimal number with its bytes reversed: 010200C0 is C0 00 02 01 read
// backwards, 192.0.2.1. Flags are bits, 1 for up and 2 for via a gateway, and a route needs both,
// so 0003 counts while 0001 and 0002 do not.
TEST(NatChoice, DefaultGatewayFromTheRoutingTable) {
  // The first line is dropped unread, whatever it holds. A table that starts directly with a route
  // therefore loses that route, as the row about column names shows.
  const std::string head =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  // Order in the table decides, not the metric: the wlan0 route with metric 600 is taken before
  // the eth0 one with 100 because it comes first. A line may end after the mask, the eighth field,
  // but one that stops earlier is skipped and the search goes on below it.
  struct Case {
    std::string name, table;
    std::optional<std::string> gateway;
  } cases[] = {
      {"default route via a gateway",
       head + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
           "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.0.2.1"},
      {"the first of two default routes",
       head + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "192.168.1.1"},
      {"a default route without a gateway",
       head + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"a default route that is down", head + "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"no default route", head + "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       std::nullopt},
      {"the last line without its newline, fields split by blanks",
       head + "eth0   00000000  010200C0 0003 0 0 0   00000000", "192.0.2.1"},
      {"fields as the C library reads hexadecimal (0x, a prefix of digits)",
       head + "eth0\t0x0\t010200C0zz\t0x3\t0\t0\t0\t00000000\n", "192.0.2.1"},
      {"a short line or a field without digits skipped",
       head + "eth0\t00000000\t010200C0\t0003\n" + "eth0\t00000000\tzz\t0003\t0\t0\t0\t00000000\n" +
           "eth1\t00000000\t020200C0\t0003\t0\t0\t0\t00000000\n",
       "192.0.2.2"},
      {"a gateway beyond 32 bits", head + "eth0\t00000000\t1010200C0\t0003\t0\t0\t0\t00000000\n",
       std::nullopt},
      {"the column names are never a route", "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\n",
       std::nullopt},
      {"garbage", head + "eth0 zz yy xx\n\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Optionals are compared whole, so an empty string in place of no gateway would fail.
    EXPECT_EQ(DefaultGatewayIn(c.table), c.gateway);
  }
}

}  // namespace
}  // namespace monitor::nat
