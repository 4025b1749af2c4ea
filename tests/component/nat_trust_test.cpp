// Who the NAT layer listens to: only the gateway (here the NAT-PMP gateway the settings name,
// standing for the default route's), and of its description only what stays on its host and
// port. Each test runs in a network namespace of its own, so that its LAN hosts are loopback
// addresses of its own and its SSDP search meets nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nat/nat.h"
#include "sim/router/router.h"
#include "state/options.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/raw_server.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

constexpr char kGateway[] = "127.0.0.1";
constexpr char kLanHost[] = "127.0.0.7";  // another host on the link

// A listener that answers nothing and counts who reached it (the device's IPFS API, or any
// host a description might point at).
struct Bystander {
  explicit Bystander(const std::string& address)
      : server([](testing::RawConnection& c) { c.ReadRequest(1s); }, address) {}
  std::string Url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(server.port()) + path;
  }
  testing::RawServer server;
};

class NatTrust : public testing::NatNamespaceTest {
 protected:
  // The router at the gateway's address: its UPnP side named by the settings, or found by SSDP.
  sim::Router& Start(sim::RouterOptions options, bool search = false) {
    options.http_address = kGateway;
    options.ssdp_address = kGateway;
    if (search) options.ssdp_port = 0;
    if (!router.Start(options)) throw std::runtime_error(router.start_error());
    settings.igd_url = search ? "" : router.RootUrl();
    if (search) settings.ssdp_port = router.ssdp_port();
    return router;
  }
  nat::Result<std::shared_ptr<nat::Gateway>> Discover() { return nat::DiscoverGateway(NatOptions()); }

  sim::Router router;
};

std::string Stray(const char* what, const std::string& url) {
  return std::string("router: ignored ") + kGateway + ": its " + what + " " + url +
         " is not on the description's host and port\n";
}

TEST_F(NatTrust, AServiceUrlOffTheDescriptionsHostAndPortIsNeverAskedAndTheGatewayNotUsed) {
  // The description's own URLs may point anywhere, e.g. at the device's IPFS API with a
  // command in the query string.
  Bystander api(kGateway), other(kLanHost);
  struct Case {
    const char* name;
    std::string sim::RouterOptions::*url;
    std::string named, what, shown;
    bool told = true;  // false: the same host and reason as before, told once only
  } cases[] = {
      {"the IPFS API's port", &sim::RouterOptions::wan_control_url,
       api.Url(kGateway, "/api/v0/shutdown?arg=x#y"), "control URL", api.Url(kGateway, "/api/v0/shutdown")},
      {"another host", &sim::RouterOptions::wan_control_url, other.Url(kLanHost, "/ctl/IPConn"),
       "control URL", other.Url(kLanHost, "/ctl/IPConn"), false},
      {"its service description elsewhere", &sim::RouterOptions::wan_scpd_url,
       api.Url(kGateway, "/WANIPCn.xml"), "service description URL", api.Url(kGateway, "/WANIPCn.xml")},
      {"its events elsewhere", &sim::RouterOptions::wan_event_url, other.Url(kLanHost, "/evt"), "event URL",
       other.Url(kLanHost, "/evt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RouterOptions options;
    options.*c.url = c.named;
    Start(options);
    ::testing::internal::CaptureStderr();
    for (int run = 0; run < 2; ++run) {
      auto found = Discover();
      EXPECT_FALSE(found.value);
      EXPECT_EQ(found.error.value_or("").rfind("no gateway found: UPnP: the gateway offers no WAN connection "
                                               "service; NAT-PMP: ",
                                               0),
                0u)
          << found.error.value_or("");
    }
    // Once per host and reason: the second search writes nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.told ? Stray(c.what.c_str(), c.shown) : "");
    EXPECT_TRUE(router.Requests().empty()) << router.Requests().front().Line();
    router.Stop();
  }
  EXPECT_EQ(api.server.Connections(), 0);
  EXPECT_EQ(other.server.Connections(), 0);
}

TEST_F(NatTrust, NoRedirectIsFollowed) {
  Bystander target(kGateway);
  testing::RawServer redirecting(
      [&](testing::RawConnection& c) {
        c.ReadRequest(1s);
        c.Send("HTTP/1.1 302 Found\r\nLocation: " + target.Url(kGateway, "/rootDesc.xml") +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      },
      kGateway);
  settings.igd_url = "http://127.0.0.1:" + std::to_string(redirecting.port()) + "/rootDesc.xml";
  auto found = Discover();
  EXPECT_FALSE(found.value);
  EXPECT_EQ(redirecting.Connections(), 1);
  EXPECT_EQ(target.server.Connections(), 0);
}

TEST_F(NatTrust, SsdpAnswersCountOnlyFromTheGateway) {
  // Another host answers every search, naming a description of its own that offers a
  // gateway; a crowd of nine answers before the router does (a search reads at most eight).
  sim::Router impostor;
  sim::RouterOptions fake;
  fake.http_address = kLanHost;
  fake.external_address = "192.0.2.99";
  ASSERT_TRUE(impostor.Start(fake)) << impostor.start_error();
  struct Case {
    const char* name;
    int crowd;
    bool router_answers;
  } cases[] = {{"one other host, no gateway service", 1, false}, {"a crowd, then the router", 9, true}};
  int first_host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RouterOptions options;
    std::string lines;
    for (int i = 0; i < c.crowd; ++i) {
      const std::string host = "127.0.0." + std::to_string(first_host + i);
      options.ssdp_others.push_back({host, impostor.RootUrl()});
      lines += "router: ignored " + host + ": not the default route's gateway 127.0.0.1\n";
    }
    first_host += c.crowd;
    auto& gateway = Start(options, true);
    // No gateway service at the default route: its description never comes.
    if (!c.router_answers) gateway.AddFault(sim::Fault::Silence(sim::Operation::kDescription, 2));
    ::testing::internal::CaptureStderr();
    for (int run = 0; run < 2; ++run) {
      auto found = Discover();
      if (c.router_answers) {
        ASSERT_TRUE(found.value) << found.error.value_or("");
        EXPECT_EQ(nat::Describe(*found.value),
                  "UPnP http://127.0.0.1:" + std::to_string(router.http_port()) + "/ctl/IPConn");
        EXPECT_EQ(nat::GetExternalAddress(*found.value).value, "198.51.100.1");
      } else {
        EXPECT_FALSE(found.value) << nat::Describe(*found.value);
      }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), lines);
    router.Stop();
  }
  EXPECT_TRUE(impostor.Requests().empty()) << impostor.Requests().front().Line();
}

TEST_F(NatTrust, ARouterWhoseAnswerNamesAnotherHostIsAskedAtItsOwnAddress) {
  sim::RouterOptions options;
  options.ssdp_location_host = "10.99.0.1";  // its floating address
  Start(options, true);
  auto found = Discover();
  ASSERT_TRUE(found.value) << found.error.value_or("");
  EXPECT_EQ(nat::Describe(*found.value),
            "UPnP http://127.0.0.1:" + std::to_string(router.http_port()) + "/ctl/IPConn");
}

TEST_F(NatTrust, NatpmpAndPcpAnswersCountOnlyFromTheGatewaysPort) {
  // Each answer is preceded by a forged one (another external address and port) from another
  // host, or from the gateway's address on another port.
  struct Case {
    const char* name;
    bool natpmp, pcp;
    const char* forger;
    std::string described;
  } cases[] = {
      {"NAT-PMP, another host", true, false, kLanHost, "NAT-PMP 127.0.0.1"},
      {"NAT-PMP, another port", true, false, kGateway, "NAT-PMP 127.0.0.1"},
      {"PCP, another host", false, true, kLanHost, "PCP 127.0.0.1"},
      {"PCP, another port", false, true, kGateway, "PCP 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::RouterOptions options;
    options.natpmp_address = kGateway;
    options.natpmp_port = 5351;
    options.natpmp = c.natpmp;
    options.pcp = c.pcp;
    options.forger_address = c.forger;
    Start(options);
    settings.igd_url = "http://127.0.0.1:1/rootDesc.xml";  // no UPnP
    auto found = Discover();
    ASSERT_TRUE(found.value) << found.error.value_or("");
    EXPECT_EQ(nat::Describe(*found.value), c.described);
    EXPECT_EQ(nat::GetExternalAddress(*found.value).value, "198.51.100.1");
    auto port = nat::AddPortMapping(*found.value, "tcp", 4001, "SN", 30s);
    EXPECT_FALSE(port.error) << *port.error;
    EXPECT_EQ(port.value, 4001);
    EXPECT_FALSE(nat::DeletePortMapping(*found.value, "tcp", 4001).error);  // the next case's router table
    found.value.reset();
    router.Stop();
  }
}

}  // namespace
}  // namespace monitor
