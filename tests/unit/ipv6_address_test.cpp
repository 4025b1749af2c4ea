// The device's IPv6 addresses as the kernel lists them, the one a pinhole opens to, and the
// default route's next hop (where the router is asked over IPv6).
#include "nat/ipv6_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace monitor::nat {
namespace {

Ipv6Bytes Addr(const char* text) {
  Ipv6Bytes out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

// A list as a kernel writes it: loopback, link-local, a stable and a temporary global
// address (the temporary one with the lower bytes), a ULA; ifindex in the 8-digit form of
// newer kernels and the 2-digit form of older ones.
const char kList[] =
    "00000000000000000000000000000001 00000001 80 10 80       lo\n"
    "fe80000000000000021122fffe334455 00000002 40 20 80     eth0\n"
    "20010db8000100000211 22fffe334455 02 40 00 00 eth0\n"  // broken: passed over
    "20010db80001000000000000000000aa 02 40 00 00     eth0\n"
    "20010db8000100000000000000000010 00000002 40 00 01     eth0\n"
    "fd000000000000000000000000000001 00000002 40 00 80     eth0\n";

TEST(Ipv6Address, TheKernelsListIsReadWithItsFlags) {
  auto got = ParseIfInet6(kList);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].address, Addr("::1"));
  EXPECT_EQ(got[0].interface, "lo");
  EXPECT_EQ(got[2].address, Addr("2001:db8:1::aa"));
  EXPECT_EQ(got[2].prefix_length, 64u);
  EXPECT_EQ(got[2].flags, 0u);
  EXPECT_EQ(got[3].flags, kIfaTemporary);
  EXPECT_EQ(got[4].address, Addr("fd00::1"));
  for (const char* bad : {"", "\n\n", "zz010db8000100000000000000000010 02 40 00 00 eth0",
                          "20010db8000100000000000000000010 02 81 00 00 eth0",  // prefix 129
                          "20010db8000100000000000000000010 02 40 00 00"}) {
    EXPECT_TRUE(ParseIfInet6(bad).empty()) << bad;
  }
  // Read from a file of that form.
  const std::string path = ::testing::TempDir() + "if_inet6";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(kList, f);
    std::fclose(f);
  }
  EXPECT_EQ(ReadIfInet6(path.c_str()).size(), 5u);
  EXPECT_TRUE(ReadIfInet6("/nonexistent/if_inet6").empty());
  ::unlink(path.c_str());
}

TEST(Ipv6Address, OnlyGlobalAddressesCount) {
  struct Case {
    const char* address;
    bool global;
  } cases[] = {
      {"2001:db8:1::10", true},  // documentation: counts as global, as the tests use it
      {"2a00:1450:4001::1", true},
      {"2002:c000:204::1", true},
      {"::", false},
      {"::1", false},
      {"::ffff:198.51.100.1", false},
      {"::198.51.100.1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"fbff::1", true},
      {"fe00::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGlobalIpv6(Addr(c.address)), c.global) << c.address;
}

Ipv6Entry Entry(const char* address, unsigned flags) {
  return {Addr(address), 64, flags, "eth0"};
}

TEST(Ipv6Address, AStableGlobalAddressIsChosenBeforeATemporaryOne) {
  struct Case {
    const char* why;
    std::vector<Ipv6Entry> entries;
    const char* chosen;  // nullptr: none
  } cases[] = {
      {"none at all", {}, nullptr},
      {"link-local, ULA and loopback only",
       {Entry("fe80::1", 0x80), Entry("fd00::1", 0x80), Entry("::1", 0x80)},
       nullptr},
      {"stable before temporary, whatever the order",
       {Entry("2001:db8:1::1", kIfaTemporary), Entry("2001:db8:1::99", 0)},
       "2001:db8:1::99"},
      {"a temporary one when it is the only global one",
       {Entry("fd00::1", 0), Entry("2001:db8:1::1", kIfaTemporary)},
       "2001:db8:1::1"},
      {"deprecated, tentative and DAD-failed are never used",
       {Entry("2001:db8:1::1", kIfaDeprecated), Entry("2001:db8:1::2", kIfaTentative),
        Entry("2001:db8:1::3", kIfaTentative | kIfaDadFailed), Entry("2001:db8:1::4", 0x04 | kIfaTentative)},
       nullptr},
      {"a deprecated stable one gives way to a temporary one",
       {Entry("2001:db8:1::1", kIfaDeprecated), Entry("2001:db8:1::2", kIfaTemporary)},
       "2001:db8:1::2"},
      {"of two stable ones the lower, in any order",
       {Entry("2001:db8:1::20", 0x80), Entry("2001:db8:1::10", 0)},
       "2001:db8:1::10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = ChooseGlobalIpv6(c.entries);
    ASSERT_EQ(got.has_value(), c.chosen != nullptr);
    if (got) {
      EXPECT_EQ(Ipv6Text(got->address), c.chosen);
    }
  }
  // The same from the kernel's list: the stable global address.
  EXPECT_EQ(Ipv6Text(ChooseGlobalIpv6(ParseIfInet6(kList))->address), "2001:db8:1::aa");
}

TEST(Ipv6Address, TextIsTheCompressedLowerCaseForm) {
  // A router compares the pinhole's client with the request's source as texts.
  EXPECT_EQ(Ipv6Text(Addr("2001:0DB8:0001:0000:0000:0000:0000:0010")), "2001:db8:1::10");
  EXPECT_EQ(Ipv6Text(Addr("2001:db8:0:0:1:0:0:1")), "2001:db8::1:0:0:1");
}

TEST(Ipv6Address, TheDefaultRouteIsTheGatewayOfTheLowestMetric) {
  // The kernel's table as a device with router advertisements has it: the prefix routes, two
  // default routes by link-local gateways, the unreachable default of loopback.
  const std::string prefix =
      "20010db8000100000000000000000000 40 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 00000100 00000002 00000000 00000001     eth0\n";
  const std::string via_eth0 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n";
  const std::string via_wlan0 =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "20010db8000100000000000000000001 00000200 00000001 00000000 00000003    wlan0\n";
  const std::string unreachable =
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
  const std::string down =  // not RTF_UP
      "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
      "20010db8000100000000000000000099 00000001 00000001 00000000 00000002     eth1\n";
  struct Case {
    std::string table;
    std::string host;  // none: ""
  } cases[] = {
      {prefix + via_eth0 + unreachable, "fe80::1%eth0"},
      {prefix + via_eth0 + via_wlan0 + unreachable, "2001:db8:1::1"},  // metric 0x200 before 0x400
      {prefix + unreachable + down, ""},
      {"", ""},
      {"00000000000000000000000000000000 00 garbage\n" + via_eth0.substr(0, 40), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto route = ParseDefaultIpv6Route(c.table);
    EXPECT_EQ(route ? Ipv6HostOf(*route) : "", c.host);
  }
  EXPECT_FALSE(ReadDefaultIpv6Route("/nonexistent/ipv6_route"));
}

}  // namespace
}  // namespace monitor::nat
