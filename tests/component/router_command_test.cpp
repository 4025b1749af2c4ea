// `velmor-monitor router` against the simulated router's modes, in a network namespace of the
// test's own, so that the router's addresses and ports are fixed and the output is compared
// whole.
#include "agent/router_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "sim/router/router.h"
#include "state/settings.h"
#include "support/nat_fixture.h"
#include "support/process_usage.h"

namespace monitor {
namespace {

constexpr std::uint16_t kHttpPort = 5000;
constexpr char kNoUpnp[] = "http://127.0.0.1:1/rootDesc.xml";

class RouterCommand : public testing::NatNamespaceTest {
 protected:
  void SetUp() override {
    NatNamespaceTest::SetUp();
    // Room for a loaded machine: once one gateway has answered the others have 2/5 of this,
    // and a search that ends early costs nothing of it.
    timing.nat_discovery = std::chrono::milliseconds(5000);
    settings.igd_url = kNoUpnp;
    // Before any router (its threads come up as it is asked), after a first thread of the
    // process (ThreadSanitizer starts its own with it).
    std::thread([] {}).join();
    baseline = testing::Now();
  }
  // The router at the gateway's address, its UPnP side (when on) named by the settings or
  // found by SSDP, its NAT-PMP and PCP side on 5351.
  void Start(sim::RouterOptions options, bool upnp, bool search = false) {
    options.http_address = kGateway;
    options.http_port = kHttpPort;
    options.ssdp_address = kGateway;
    options.natpmp_address = kGateway;
    if (options.natpmp || options.pcp) options.natpmp_port = 5351;
    if (search) options.ssdp_port = 0;
    if (!router.Start(options)) throw std::runtime_error(router.start_error());
    if (upnp) settings.igd_url = search ? "" : router.RootUrl();
    if (search) settings.ssdp_port = router.ssdp_port();
  }
  // The command's output and exit status; nothing changed on the router, which is stopped then.
  std::pair<std::string, int> Run() {
    std::ostringstream out;
    ::testing::internal::CaptureStderr();
    const int status = agent::RunRouterCommand(out);
    stderr_lines = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(router.Mappings().empty());
    // Only questions ("Unknown": one in a version the router does not serve); over PCP the
    // address comes with a MAP of lifetime 0, which creates nothing.
    for (const auto& request : router.Requests())
      EXPECT_TRUE(request.action == "GetExternalIPAddress" || request.action == "GetStatusInfo" ||
                  request.action == "PublicAddress" || request.action == "Announce" ||
                  request.action == "Unknown" || (request.via == "pcp" && request.action == "Unmap"))
          << request.Line();
    router.Stop();
    return {out.str(), status};
  }

  // Nothing of the command (thread, socket) is left once the routers have stopped.
  void ExpectNothingLeft() { EXPECT_EQ(testing::Settled(baseline), baseline); }

  sim::Router router;
  std::string stderr_lines;
  testing::Usage baseline{};
};

constexpr char kHead[] =
    "Searching the LAN for gateways (at most 5 s; nothing is changed on the router)\n"
    "Trusted gateway: 127.0.0.1 (only its answers count)\n"
    "\n"
    "Gateways that answered:\n";

TEST_F(RouterCommand, OneRouterByItsProtocolsOrNone) {
  struct Case {
    const char* name;
    bool upnp, natpmp, pcp;
    int status;
    std::string rest;  // after kHead
  } cases[] = {
      {"UPnP and NAT-PMP: both listed, UPnP by protocol", true, true, false, 0,
       "  RANK  PROTOCOL     ADDRESS    EXTERNAL ADDRESS       CONNECTED  NAME\n"
       "  1     UPnP IGD v1  127.0.0.1  198.51.100.1 (public)  yes        UPnP "
       "http://127.0.0.1:5000/ctl/IPConn\n"
       "  2     NAT-PMP      127.0.0.1  198.51.100.1 (public)  yes        NAT-PMP 127.0.0.1\n"
       "\n"
       "Chosen: UPnP IGD v1 at 127.0.0.1\n"
       "  why: over NAT-PMP by protocol (UPnP IGD v2, v1, then PCP, then NAT-PMP)\n"
       "\n"
       "Ignored:\n"
       "  none\n"},
      {"PCP only", false, false, true, 0,
       "  RANK  PROTOCOL  ADDRESS    EXTERNAL ADDRESS       CONNECTED  NAME\n"
       "  1     PCP       127.0.0.1  198.51.100.1 (public)  yes        PCP 127.0.0.1\n"
       "\n"
       "Chosen: PCP at 127.0.0.1\n"
       "  why: the only gateway that answered\n"
       "\n"
       "Searches that found nothing:\n"
       "  UPnP:  no gateway description at http://127.0.0.1:1/rootDesc.xml\n"
       "\n"
       "Ignored:\n"
       "  none\n"},
      {"no gateway: each search's error, status 1", false, false, false, 1,
       "  none\n"
       "\n"
       "Chosen: none\n"
       "\n"
       "Searches that found nothing:\n"
       "  UPnP:     no gateway description at http://127.0.0.1:1/rootDesc.xml\n"
       "  NAT-PMP:  the gateway does not support nat-pmp\n"
       "\n"
       "Ignored:\n"
       "  none\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.igd_url = kNoUpnp;
    if (c.upnp || c.natpmp || c.pcp) {
      sim::RouterOptions options;
      options.natpmp = c.natpmp;
      options.pcp = c.pcp;
      Start(options, c.upnp);
    }
    auto [out, status] = Run();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, kHead + c.rest);
    ExpectNothingLeft();
  }
}

TEST_F(RouterCommand, OnlyTheDefaultRoutesGatewayIsUsedAndAnotherNatIsListedAsIgnored) {
  // The device's router stands behind a carrier NAT; another router on the link, with a
  // public address, answers the search too.
  sim::Router other;
  sim::RouterOptions lan;
  lan.http_address = "127.0.0.7";
  lan.http_port = kHttpPort;
  ASSERT_TRUE(other.Start(lan)) << other.start_error();
  sim::RouterOptions options;
  options.natpmp = false;
  options.external_address = "100.64.0.2";
  options.igd_version = 2;
  options.ssdp_others.push_back({"127.0.0.7", other.RootUrl()});
  const std::string expected = std::string(kHead) +
                               "  RANK  PROTOCOL     ADDRESS    EXTERNAL ADDRESS     CONNECTED  NAME\n"
                               "  1     UPnP IGD v2  127.0.0.1  100.64.0.2 (shared)  yes        UPnP "
                               "http://127.0.0.1:5000/ctl/IPConn\n"
                               "\n"
                               "Chosen: UPnP IGD v2 at 127.0.0.1\n"
                               "  why: the only gateway that answered\n"
                               "\n"
                               "Searches that found nothing:\n"
                               "  NAT-PMP:  the gateway does not support nat-pmp\n"
                               "\n"
                               "Ignored:\n"
                               "  127.0.0.7: not the default route's gateway 127.0.0.1\n";
  // The line is told once; a second look lists the host all the same.
  for (const std::string told :
       {"router: ignored 127.0.0.7: not the default route's gateway 127.0.0.1\n", ""}) {
    Start(options, true, true);
    auto [out, status] = Run();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(stderr_lines, told);
  }
  EXPECT_TRUE(other.Requests().empty()) << other.Requests().front().Line();
  other.Stop();
  ExpectNothingLeft();
}

}  // namespace
}  // namespace monitor
