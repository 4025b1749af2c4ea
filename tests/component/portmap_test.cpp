// RetryAddPortMapping against the simulated router (UPnP through its root description URL)
// and the simulated management server, with the pauses shortened: its lines on the standard
// error, its alarms and reports as the server receives them, the port texts and Nats.
#include "reach/portmap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nat/nat.h"
#include "platform/background.h"
#include "platform/context.h"
#include "records/devops.h"
#include "records/nodeinfo.h"
#include "sim/server/management_server.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/ipv6_network.h"
#include "support/server_test.h"
#include "support/sim_router.h"
#include "wire/alarm.h"

namespace monitor::reach {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::Operation;
using Clock = std::chrono::steady_clock;
using Alarm = std::array<std::string, 4>;  // name, message, quirement, type

const std::string kSerial = "K7M-SN-0001";
const std::string kPeer = "12D3KooWPortmapPeer";
const std::string kBanner =
    "********************************RetryAddPortMapping*****************************\n";
// Written once per try of 4001 and followed by the port that try got, 0 when it failed. Tries of
// 5001 and 2222 have no such line, so their failures show up only in the alarm and in the router's
// request count.
const std::string kTry = "4001-------映射------->>> ";
// Followed by the stored swarm text, not by the port just granted: with port 0 granted and 4101
// stored before, kTry ends in 0 and this line in 4101.
const std::string kSwarmDone = "*************ADD 4001 PortMapping sucessfully *********** ";
const std::string kApiDone = "*************ADD 5001 PortMapping sucessfully *********** ";
const std::string kSshDone = "*************ADD 2222 PortMapping sucessfully *********** 新端口号 ";
// The text that an injected error 501 turns into. An alarm carries it twice, at the end of the
// message and again as the type.
const std::string k501 = "UPnP AddPortMapping: error 501 Action Failed";
const std::string kNoNatpmp = "NAT-PMP: the gateway does not support nat-pmp";

// Both arguments are the ports as granted by this call, so a granted 0 is printed as 0 even while
// the stored swarm text keeps its earlier value.
std::string Summary(const std::string& swarm, const std::string& api) {
  return "swarm_port----->>> " + swarm + " api_port------>>> " + api + "\n";
}

// The cases and Now() fill this by position, so the field order matters: each port's text, then
// its change text, with ssh last and without one.
struct Texts {
  std::string swarm, swarm_change, api, api_change, ssh;
  bool operator==(const Texts&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it when two Texts differ. An empty
// text shows as nothing between two bars.
void PrintTo(const Texts& t, std::ostream* os) {
  *os << "{" << t.swarm << "|" << t.swarm_change << "|" << t.api << "|" << t.api_change << "|" << t.ssh
      << "}";
}

struct CallOutcome {
  bool result = false;
  std::string err;  // everything written to the standard error meanwhile
  Clock::duration took{};
};

class PortMapping : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    settings.root = root_.path();
    // The numbers and versions these scripts print are the ones FacilityWith expects, so a change
    // here needs the same change there.
    testing::WriteScript(root_ / "opt/tool/velmor-get-cpu-temp.sh", "#!/bin/sh\necho 45 46\n");
    testing::WriteScript(root_ / "opt/tool/velmor-get-hddtemp.sh", "#!/bin/sh\necho 38\n");
    testing::WriteScript(root_ / "opt/tool/velmor-get-ivpt.sh", "#!/bin/sh\necho 41 42 40 43\n");
    testing::WriteScript(root_ / "opt/tool/velmor-get-system-version.sh",
                         "#!/bin/sh\necho current:2.1.3\necho backup:2.1.2\n");
    testing::WriteScript(root_ / "usr/bin/ipfs", "#!/bin/sh\necho '{\"ID\": \"" + kPeer + "\"}'\n");
    // Short enough that five failed tries add about 200 ms of pauses, yet long enough for the
    // lower bound on the call's duration to be measurable.
    timing.mapping_retry = 40ms;
    timing.nat_discovery = 3s;
    timing.nat_soap = 1s;
    timing.natpmp_request = 300ms;
    // The newline is deliberate: the expected alarms, reports and mapping descriptions carry the
    // serial number without it, so the code under test has to strip it.
    DeviceId.Set(kSerial + "\n");
    ctx.Set(platform::ContextWithTimeout(30s));
  }
  // router_ is still null when a test ended before starting one, for example a skipped IPv6 case.
  void TearDown() override {
    ServerTest::TearDown();
    if (router_) router_->Stop();
  }

  // NAT-PMP is off, so a gateway can be found over UPnP alone. A second call replaces router_,
  // which leaves references to the earlier router dangling. It throws because GoogleTest's ASSERT
  // macros cannot be used in a function that returns a value.
  sim::Router& StartRouter(int igd_version = 1) {
    router_ = testing::StartSimRouter({.upnp = true, .natpmp = false, .igd_version = igd_version});
    if (!router_) throw std::runtime_error("cannot start the simulated router");
    return *router_;
  }

  // Runs one call with file descriptor 2 itself pointed at a file, so output is caught whichever
  // stream or raw write produced it. The descriptor is put back before the file is read and before
  // any expectation can print its own failure there.
  CallOutcome Call() {
    // A new directory for each call, so the text of a second call in the same test starts from
    // nothing.
    testing::TempDir dir;
    const std::string path = dir / "stderr";
    int capture = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(capture, STDERR_FILENO);
    auto begin = Clock::now();
    CallOutcome run;
    run.result = RetryAddPortMapping();
    // Taken before the wait for the background senders, so the duration covers the tries and their
    // pauses but not the delivery of reports.
    run.took = Clock::now() - begin;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(capture);
    run.err = testing::ReadFile(path);
    EXPECT_TRUE(platform::WaitIdle(10s));  // the senders' requests have arrived
    return run;
  }

  // Bodies add up over the calls of a test until the server's requests are cleared: two calls
  // without clearing give two node reports.
  std::vector<std::string> FacilityBodies() { return Bodies("/api/v1/facility/update"); }
  std::vector<std::string> NodeInfoBodies() { return Bodies("/api/cloud/v1/up_node_info"); }

  static std::string AlarmOf(const Alarm& a) { return wire::AlarmBody(a[0], a[1], a[2], a[3]); }
  // Only the ssh port varies between cases. It is the port as granted, so the expected report says
  // 0 when the router hands out port 0, although the stored ssh text stays as it was.
  static std::string FacilityWith(std::int64_t ssh_port) {
    DevOps d;
    d.SshPort = ssh_port;
    d.ForceExecute = 1;
    d.CpuTemperatureList = {"45", "46"};
    d.HdiskTemperatureList = {"38"};
    d.BoardTemperatureList = {"41", "42", "40", "43"};
    d.SystemVersion = {"2.1.3", "2.1.2"};
    return records::FacilityBody(kSerial, d);
  }
  // The order here is ssh, swarm, api, unlike Texts, where ssh comes last. The three are strings
  // of the same type, so swapped arguments would still compile.
  static std::string NodeInfoWith(std::string ssh, std::string swarm, std::string api) {
    return records::NodeInfoBody({.ports = {.ssh_port = std::move(ssh),
                                            .swarm_port = std::move(swarm),
                                            .api_port = std::move(api),
                                            .gateway_port = ""},
                                  .peer_id = kPeer,
                                  .ip = "198.51.100.1",
                                  .address1 = "",
                                  .address2 = "",
                                  .router_ip = "",
                                  .Flag = 1});
  }
  static Texts Now() {
    return {Swarm_Port_str.Get(), Swarm_Port_str_change.Get(), Api_port_str.Get(), Api_port_str_change.Get(),
            Ssh_port_str.Get()};
  }
  // Counts by the device's own port, not the external one asked for: when 4001 is taken and 14001
  // is asked for next, both requests count for 4001. An IGD v2 router may be asked with either
  // action, so both are counted.
  std::size_t AddsFor(std::int64_t port) const {
    std::size_t n = 0;
    for (const auto& r : router_->Requests())
      if ((r.action == "AddPortMapping" || r.action == "AddAnyPortMapping") && r.internal_port == port) ++n;
    return n;
  }

  std::unique_ptr<sim::Router> router_;
  testing::TempDir root_;
};

// One call from a fresh start: what the router does, and all that must follow.
struct Case {
  // Fields that a case leaves out keep these defaults, which describe a successful call on an IGD
  // v1 router with one request per port. Designated initialisers have to follow this declaration
  // order.
  std::string name{};
  int igd_version = 1;
  std::function<void(sim::Router&)> arrange = [](sim::Router&) {};
  Texts before{};  // the port texts of an earlier call
  bool result = true;
  std::string err{};  // after the banner
  std::vector<Alarm> alarms{};
  std::vector<std::string> facility{}, node_info{};
  Texts after{};
  int pauses = 0;                                          // failed tries, each followed by the retry pause
  std::size_t swarm_adds = 1, api_adds = 1, ssh_adds = 1;  // requests the router received
};

// The three ports are mapped in the order 4001, 5001, 2222, each with up to five tries. The fifth
// failure raises one alarm and ends the call, so later ports get no request and no report is sent,
// while the texts of ports already mapped stay set.
TEST_F(PortMapping, EdgeCasesOfOneCall) {
  const std::vector<Case> cases = {
      {.name = "first success",
       .err = kTry + "4001\n" + kSwarmDone + "4001\n" + kApiDone + "5001\n" + kSshDone + "2222\n" +
              Summary("4001", "5001"),
       .facility = {FacilityWith(2222)},
       .node_info = {NodeInfoWith("2222", "4001", "5001")},
       .after = {"4001", "4001", "5001", "5001", "2222"}},
      {.name = "port 0 for 4001 keeps the earlier swarm texts",
       .igd_version = 2,
       .arrange = [](sim::Router& r) { r.AddFault(Fault::PortZero(Operation::kAdd).OnPort(4001)); },
       .before = {"4101", "4101", "", "", ""},
       .err = kTry + "0\n" + kSwarmDone + "4101\n" + kApiDone + "5001\n" + kSshDone + "2222\n" +
              Summary("0", "5001"),
       .facility = {FacilityWith(2222)},
       .node_info = {NodeInfoWith("2222", "4101", "5001")},
       .after = {"4101", "4101", "5001", "5001", "2222"}},
      {.name = "port 0 for 2222 keeps the ssh text but reports 0",
       .igd_version = 2,
       .arrange = [](sim::Router& r) { r.AddFault(Fault::PortZero(Operation::kAdd).OnPort(2222)); },
       .before = {"", "", "", "", "2322"},
       .err = kTry + "4001\n" + kSwarmDone + "4001\n" + kApiDone + "5001\n" + kSshDone + "0\n" +
              Summary("4001", "5001"),
       .facility = {FacilityWith(0)},
       .node_info = {NodeInfoWith("0", "4001", "5001")},
       .after = {"4001", "4001", "5001", "5001", "2322"}},
      {.name = "4001 fails four times, then succeeds",
       .arrange = [](sim::Router& r) { r.AddFault(Fault::Error(Operation::kAdd, 501, 4).OnPort(4001)); },
       .err = kTry + "0\n" + kTry + "0\n" + kTry + "0\n" + kTry + "0\n" + kTry + "4001\n" + kSwarmDone +
              "4001\n" + kApiDone + "5001\n" + kSshDone + "2222\n" + Summary("4001", "5001"),
       .facility = {FacilityWith(2222)},
       .node_info = {NodeInfoWith("2222", "4001", "5001")},
       .after = {"4001", "4001", "5001", "5001", "2222"},
       .pauses = 4,
       .swarm_adds = 5},
      {.name = "4001 fails five times",
       .arrange = [](sim::Router& r) { r.AddFault(Fault::Error(Operation::kAdd, 501, 5).OnPort(4001)); },
       .result = false,
       .err = kTry + "0\n" + kTry + "0\n" + kTry + "0\n" + kTry + "0\n" + kTry + "0\n",
       .alarms = {{"ADD 4001 PortMapping ", "Unexpected error: swarm_port:==>0" + k501, kSerial, k501}},
       .pauses = 5,
       .swarm_adds = 5,
       .api_adds = 0,
       .ssh_adds = 0},
      {.name = "5001 fails five times after 4001: the alarm shows the swarm port",
       .arrange =
           [](sim::Router& r) {
             r.Occupy("TCP", 4001);  // so the swarm port differs from the API port's 0
             // Five errors use up the tries of 5001. With four, as in the case for 4001 above, the
             // last try would succeed.
             r.AddFault(Fault::Error(Operation::kAdd, 501, 5).OnPort(5001));
           },
       .result = false,
       .err = kTry + "14001\n" + kSwarmDone + "14001\n",
       .alarms = {{"ADD 5001 PortMapping ", "Unexpected error: swarm_port:==>14001" + k501, kSerial, k501}},
       .after = {"14001", "14001", "", "", ""},
       .pauses = 5,
       .swarm_adds = 2,  // 4001 taken, then 14001
       .api_adds = 5,
       .ssh_adds = 0},
      {.name = "2222 fails five times",
       .arrange = [](sim::Router& r) { r.AddFault(Fault::Error(Operation::kAdd, 501, 5).OnPort(2222)); },
       .result = false,
       .err = kTry + "4001\n" + kSwarmDone + "4001\n" + kApiDone + "5001\n",
       .alarms = {{"ADD ssh PortMapping ", "Unexpected error: swarm_port:==>4001" + k501, kSerial, k501}},
       .after = {"4001", "4001", "5001", "5001", ""},
       .pauses = 5,
       .ssh_adds = 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration. The cases share one fixture and the agent's state is global, so
    // without it a case would start with the texts and the gateway of the one before.
    testing::SavedAgentState each_case;
    sim::Router& router = StartRouter(c.igd_version);
    c.arrange(router);
    // Set in each case, empty texts included, and before the call, because a granted port 0 leaves
    // the earlier text standing.
    SetSwarm_Port_str(c.before.swarm);
    SetSwarm_Port_str_change(c.before.swarm_change);
    SetApi_port_str(c.before.api);
    SetApi_port_str_change(c.before.api_change);
    SetSsh_port_str(c.before.ssh);

    CallOutcome run = Call();
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.err, kBanner + c.err);
    std::vector<std::string> alarms;
    for (const auto& a : c.alarms) alarms.push_back(AlarmOf(a));
    EXPECT_EQ(AlarmBodies(), alarms);
    EXPECT_EQ(FacilityBodies(), c.facility);
    EXPECT_EQ(NodeInfoBodies(), c.node_info);
    EXPECT_EQ(Now(), c.after);
    // A lower bound only: five failed tries must take at least 5 x 40 ms = 200 ms. The router's
    // own answering time comes on top and is not bounded here.
    EXPECT_GE(run.took, c.pauses * timing.mapping_retry);
    EXPECT_EQ(AddsFor(4001), c.swarm_adds);
    EXPECT_EQ(AddsFor(5001), c.api_adds);
    EXPECT_EQ(AddsFor(2222), c.ssh_adds);
    for (const auto& r : router.Requests()) {
      if (r.action == "AddPortMapping" || r.action == "AddAnyPortMapping") {
        EXPECT_EQ(r.lease, 30) << r.internal_port;
      }
    }
    // Holds for the failing cases too: a refused mapping neither drops the gateway nor sets
    // Chang_Red, unlike a failed discovery or address read.
    EXPECT_TRUE(Nats.Get());
    EXPECT_EQ(Chang_Red.load(), 0);

    // The requests are cleared so that the next case's comparisons, which expect exact lists, do
    // not see this case's alarms and reports.
    router.Stop();
    server_.ClearRequests();
  }
}

TEST_F(PortMapping, FailedDiscoveryIsReportedAndTriedAgainNextCall) {
  sim::Router& router = StartRouter();
  // The only gateway cannot tell its address this once.
  router.AddFault(Fault::Error(Operation::kAddress, 501));
  // The prefix appears twice in the result, "NAT-PMP: NAT-PMP: the gateway ...", because kNoNatpmp
  // already begins with it.
  const std::string error =
      "no gateway found: UPnP: UPnP GetExternalIPAddress: error 501 Action Failed; NAT-PMP: " + kNoNatpmp;

  CallOutcome first = Call();
  EXPECT_FALSE(first.result);
  // The line on the standard error has a space after the arrow, while the alarm's last field has
  // none. The two texts are compared byte for byte.
  EXPECT_EQ(first.err, kBanner + "upnp is not support==> " + error + "\n");
  EXPECT_EQ(AlarmBodies(),
            std::vector<std::string>{AlarmOf({"init UPNP", "Unexpected set up error: 设备不支持", kSerial,
                                              "upnp is not support==>" + error})});
  EXPECT_EQ(Chang_Red.load(), 1);
  EXPECT_EQ(Chang_green_net.load(), 0);
  EXPECT_FALSE(Nats.Get());
  EXPECT_EQ(router.Requests().size(), 1u);  // no address read, no mapping asked for
  EXPECT_TRUE(FacilityBodies().empty());
  EXPECT_TRUE(NodeInfoBodies().empty());

  // The fault covered a single request, so the same router now answers. Success here shows that
  // the failed call left nothing behind that stops a new discovery.
  CallOutcome second = Call();
  EXPECT_TRUE(second.result);
  EXPECT_TRUE(Nats.Get());
}

TEST_F(PortMapping, LaterCallKeepsTheGatewayAndFollowsAChangedPort) {
  sim::Router& router = StartRouter();
  ASSERT_TRUE(Call().result);
  auto gateway = Nats.Get();
  ASSERT_TRUE(gateway);
  // Tells a kept gateway from a new discovery: a discovery reads the address once itself and each
  // call reads it once more. The first call therefore makes 2, and a later call that keeps the
  // gateway makes 3, where a new discovery would make 4.
  auto reads = [&] {
    std::size_t n = 0;
    for (const auto& r : router.Requests()) n += r.action == "GetExternalIPAddress";
    return n;
  };
  EXPECT_EQ(reads(), 2u);  // the discovery's own, and the call's

  router.Occupy("TCP", 4001);  // taken by another device meanwhile
  // Leaves just the later call's node report for the comparison at the end.
  server_.ClearRequests();
  CallOutcome later = Call();
  EXPECT_TRUE(later.result);
  EXPECT_EQ(Nats.Get(), gateway);
  EXPECT_EQ(reads(), 3u);  // no new discovery
  EXPECT_EQ(later.err, kBanner + kTry + "14001\n" + kSwarmDone + "14001\n" + kApiDone + "5001\n" + kSshDone +
                           "2222\n" + Summary("14001", "5001"));
  EXPECT_EQ(Now(), (Texts{"14001", "14001", "5001", "5001", "2222"}));
  EXPECT_EQ(NodeInfoBodies(), std::vector<std::string>{NodeInfoWith("2222", "14001", "5001")});
}

TEST_F(PortMapping, MappingsNeverLapseWhilePassesRunPastTheirLease) {
  // Leases of 2 s, and after each call the rest of its pass takes 5 s (an image fetch, a
  // silent server): the router's table must hold all three throughout.
  timing.mapping_lease = 2s;
  sim::Router& router = StartRouter();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    CallOutcome call = Call();
    ASSERT_TRUE(call.result);
    EXPECT_EQ(call.err, kBanner + kTry + "4001\n" + kSwarmDone + "4001\n" + kApiDone + "5001\n" + kSshDone +
                            "2222\n" + Summary("4001", "5001"));
    // Nothing in the test asks for a mapping during these 5 s. A 2 s lease lasts until 2 s, one
    // renewal by then until 4 s, so at least two renewals per port must come from work that goes
    // on after the call has returned.
    EXPECT_TRUE(testing::NeverMissing(router, {4001, 5001, 2222}, Clock::now() + 5s));
  }
  // The requests include the renewals made between the calls, so those too must keep the lease,
  // the description and the external port.
  for (const auto& r : router.Requests()) {
    if (r.action != "AddPortMapping") continue;
    EXPECT_EQ(r.lease, 2) << r.Line();
    EXPECT_EQ(r.description, kSerial) << r.Line();
    EXPECT_EQ(r.external_port, r.internal_port) << r.Line();
  }
}

TEST_F(PortMapping, UnreadableExternalAddressKeepsTheGateway) {
  sim::Router& router = StartRouter();
  // The gateway is found and stored before the address is spoilt, because discovery reads the
  // address as well and would otherwise fail first, with a different error and alarm.
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value);
  Nats.Set(found.value);
  router.SetExternalAddress("0.0.0.0");
  const std::string error = "the router reported the unspecified external address 0.0.0.0";

  CallOutcome run = Call();
  EXPECT_FALSE(run.result);
  EXPECT_EQ(run.err, kBanner + "Nats 得到外部地址失败==> " + error + "\n");
  EXPECT_EQ(AlarmBodies(), std::vector<std::string>{AlarmOf({"得到外部地址失败：", error, kSerial, error})});
  EXPECT_EQ(Chang_Red.load(), 1);
  // This is 1 here but 0 after a failed discovery, so the two failures can be told apart although
  // both set Chang_Red.
  EXPECT_EQ(Chang_green_net.load(), 1);
  EXPECT_EQ(Nats.Get(), found.value);
  // The address is read before any port is mapped, so this failure ends the call with no request
  // to add one.
  EXPECT_EQ(AddsFor(4001), 0u);
}

// Behind a router whose IPv6 firewall takes pinholes (asked over IPv6, where it sees who
// asks), the pass opens the swarm port to the device's global address: one line the first
// time, none while it holds; the rest of the pass's bytes are as ever.
class PortMappingIpv6 : public PortMapping {
 protected:
  void SetUp() override {
    // The network is prepared first, but a skip waits until the base set-up is done, because
    // GoogleTest runs TearDown for a skipped test too.
    const std::string why = testing::OwnNetworkWithIpv6({"2001:db8:1::1", "2001:db8:1::10"});
    PortMapping::SetUp();
    if (!why.empty()) GTEST_SKIP() << why;
    settings.ipv6_address_list = root_ / "if_inet6";
    // One line in the kernel's if_inet6 format: the address 2001:db8:1::10 as 32 hex digits,
    // interface index, prefix length (hex 40 is 64), scope (00 is global), flags and device name.
    testing::WriteFile(settings.ipv6_address_list, "20010db8000100000000000000000010 01 40 00 80 eth0\n");
    // The router's firewall is asked on the description's port and path at this route's gateway.
    settings.ipv6_route_list = root_ / "ipv6_route";
    testing::WriteFile(settings.ipv6_route_list, testing::kDefaultRouteVia2001Db8_1_1);
  }
};

TEST_F(PortMappingIpv6, APassOpensTheSwarmPortOverIpv6WithOneLine) {
  // Started directly because StartRouter has no firewall options. Storing it in router_ still lets
  // TearDown stop it and AddsFor read it.
  router_ = testing::StartSimRouter({.upnp = true,
                                     .natpmp = false,
                                     .igd_version = 2,
                                     .ipv6_firewall = true,
                                     .firewall_address = "2001:db8:1::1",
                                     .firewall_dual_stack = true});
  ASSERT_TRUE(router_);
  // Stops short of the summary, since the pinhole's line is expected between the ssh line and the
  // summary.
  const std::string mapped =
      kBanner + kTry + "4001\n" + kSwarmDone + "4001\n" + kApiDone + "5001\n" + kSshDone + "2222\n";
  CallOutcome first = Call();
  EXPECT_TRUE(first.result);
  EXPECT_EQ(first.err,
            mapped + "port keeper: IPv6 TCP 4001 to 2001:db8:1::10 opened\n" + Summary("4001", "5001"));
  ASSERT_EQ(router_->Pinholes().size(), 1u);
  EXPECT_EQ(router_->Pinholes()[0].internal_port, 4001);

  CallOutcome second = Call();
  EXPECT_TRUE(second.result);
  EXPECT_EQ(second.err, mapped + Summary("4001", "5001"));
  auto table = router_->Pinholes();
  ASSERT_EQ(table.size(), 1u);
  // The same entry as after the first call: the second pass neither added a pinhole nor replaced
  // the one that stands.
  EXPECT_EQ(table[0].unique_id, 1);
  EXPECT_EQ(NodeInfoBodies(), (std::vector<std::string>(2, NodeInfoWith("2222", "4001", "5001"))));
}

}  // namespace
}  // namespace monitor::reach
