// `velmor-monitor router` against the simulated router's modes. Each test runs in a network
// namespace of its own, so that the router's addresses and ports are fixed (the output is
// compared whole) and its SSDP search meets nothing else; the NAT-PMP gateway the settings
// name stands for the default route's.
#include "agent/router_command.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>

#include "sim/router/router.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/loopback.h"
#include "support/process_usage.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

constexpr char kGateway[] = "127.0.0.1";
constexpr std::uint16_t kHttpPort = 5000;

class RouterCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    if (!testing::LoopbackUp()) GTEST_SKIP() << "cannot bring loopback up";
    timing.nat_discovery = 2000ms;
    timing.nat_soap = 500ms;
    timing.natpmp_request = 300ms;
    settings.natpmp_gateway = kGateway;
    settings.igd_url = "http://127.0.0.1:1/rootDesc.xml";  // no UPnP unless a test starts it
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
  // The command's output and exit status; nothing of it may be left running, nothing changed
  // on the router.
  std::pair<std::string, int> Run() {
    const testing::Usage before = testing::Now();
    std::ostringstream out;
    ::testing::internal::CaptureStderr();
    const int status = agent::RunRouterCommand(out);
    stderr_lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::Settled(before), before);
    EXPECT_TRUE(router.Mappings().empty());
    // Only questions ("Unknown": one in a version the router does not serve); over PCP the
    // address comes with a MAP of lifetime 0, which creates nothing.
    for (const auto& request : router.Requests())
      EXPECT_TRUE(request.action == "GetExternalIPAddress" || request.action == "GetStatusInfo" ||
                  request.action == "PublicAddress" || request.action == "Announce" ||
                  request.action == "Unknown" || (request.via == "pcp" && request.action == "Unmap"))
          << request.Line();
    return {out.str(), status};
  }

  testing::SavedAgentState saved;
  sim::Router router;
  std::string stderr_lines;
};

constexpr char kHead[] =
    "Searching the LAN for gateways (at most 2 s; nothing is changed on the router)\n"
    "Trusted gateway: 127.0.0.1 (only its answers count)\n"
    "\n";

TEST_F(RouterCommand, OneRouterWithUpnpAndNatpmpListsBothAndTakesUpnpByProtocol) {
  sim::RouterOptions options;
  options.natpmp = true;
  Start(options, true);
  auto [out, status] = Run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kHead) +
                     "Gateways that answered:\n"
                     "  RANK  PROTOCOL     ADDRESS    EXTERNAL ADDRESS       CONNECTED  NAME\n"
                     "  1     UPnP IGD v1  127.0.0.1  198.51.100.1 (public)  yes        UPnP "
                     "http://127.0.0.1:5000/ctl/IPConn\n"
                     "  2     NAT-PMP      127.0.0.1  198.51.100.1 (public)  yes        NAT-PMP 127.0.0.1\n"
                     "\n"
                     "Chosen: UPnP IGD v1 at 127.0.0.1\n"
                     "  why: over NAT-PMP by protocol (UPnP IGD v2, v1, then PCP, then NAT-PMP)\n"
                     "\n"
                     "Ignored:\n"
                     "  none\n");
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
  Start(options, true, true);
  auto [out, status] = Run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kHead) +
                     "Gateways that answered:\n"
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
                     "  127.0.0.7: not the default route's gateway 127.0.0.1\n");
  EXPECT_EQ(stderr_lines, "router: ignored 127.0.0.7: not the default route's gateway 127.0.0.1\n");
  EXPECT_TRUE(other.Requests().empty()) << other.Requests().front().Line();
  // Once told, the line is not written again; the next look still lists the host.
  auto [again, again_status] = Run();
  EXPECT_EQ(again, out);
  EXPECT_EQ(stderr_lines, "");
}

TEST_F(RouterCommand, APcpOnlyRouter) {
  sim::RouterOptions options;
  options.natpmp = false;
  options.pcp = true;
  Start(options, false);
  auto [out, status] = Run();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, std::string(kHead) +
                     "Gateways that answered:\n"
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
                     "  none\n");
}

TEST_F(RouterCommand, NoGatewayPrintsEachSearchsErrorAndExitsOne) {
  auto [out, status] = Run();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, std::string(kHead) +
                     "Gateways that answered:\n"
                     "  none\n"
                     "\n"
                     "Chosen: none\n"
                     "\n"
                     "Searches that found nothing:\n"
                     "  UPnP:     no gateway description at http://127.0.0.1:1/rootDesc.xml\n"
                     "  NAT-PMP:  the gateway does not support nat-pmp\n"
                     "\n"
                     "Ignored:\n"
                     "  none\n");
}

}  // namespace
}  // namespace monitor
