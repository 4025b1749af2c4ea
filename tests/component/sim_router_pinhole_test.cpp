// The simulated router's IPv6 firewall (IGD v2 WANIPv6FirewallControl:1), spoken to over IPv6
// loopback with the agent's own pinhole requests and readers: the rules a pinhole keeper will
// be tested against must be the router daemon's (a pinhole for the sender's own address only,
// one UniqueID per pinhole, its lease kept and ended, every call recorded).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nat/ipv6_address.h"
#include "nat/parse.h"
#include "nat/pinhole_codec.h"
#include "sim/router/router.h"

namespace monitor {
namespace {

namespace parse = nat::parse;
using V = parse::PinholeVerdict;

// All zero but the last byte, which is ::1. The HTTP client reaches the router over loopback, so
// this is the sender's own address and the router may open a pinhole for it.
nat::Ipv6Bytes Loopback() {
  nat::Ipv6Bytes out{};
  out[15] = 1;
  return out;
}

// Pairs a router with an HTTP client for it. The client exists only after Start has returned true,
// so every other method that sends a request needs that first. Each test makes its own, so pinhole
// numbers begin at 1 again.
struct Firewall {
  std::unique_ptr<sim::Router> router = std::make_unique<sim::Router>();
  std::unique_ptr<httplib::Client> client;

  // False when this machine has no IPv6 loopback to serve on.
  bool Start(sim::RouterOptions options) {
    // Overrides whatever the caller set; the options are a copy, so the caller's own stay as they
    // were.
    options.http_address = "::1";
    if (!router->Start(options)) return false;
    // Made only now because the port is asked of the running router.
    client = std::make_unique<httplib::Client>("::1", router->http_port());
    client->set_connection_timeout(2);
    client->set_read_timeout(5);
    return true;
  }
  // An IPv6 address in a URL needs brackets, or its colons would run into the port.
  std::string Base() const { return "http://[::1]:" + std::to_string(router->http_port()); }
  std::string Root() const { return router->RootUrl(); }
  std::string Description() {
    auto got = client->Get("/rootDesc.xml");
    // A failed request gives an empty description, in which the parser then finds no service.
    return got ? got->body : "";
  }
  // Posts one SOAP action and hands status and body to the reader given, error statuses included,
  // since the UPnP error code is in the body. The action, the body and the reader must belong
  // together. With no HTTP answer the check fails and a default reply is returned, so the test
  // goes on.
  parse::PinholeReply Call(const char* action, const std::string& body,
                           parse::PinholeReply (*read)(int, std::string_view)) {
    auto got = client->Post("/ctl/IP6FCtl", {{"SOAPAction", parse::PinholeSoapAction(action)}}, body,
                            "text/xml; charset=\"utf-8\"");
    EXPECT_TRUE(got) << action;
    return got ? read(got->status, got->body) : parse::PinholeReply{};
  }
};

sim::RouterOptions V2(bool firewall = true) {
  sim::RouterOptions options;
  options.igd_version = 2;
  options.ipv6_firewall = firewall;
  return options;
}

// A macro because GTEST_SKIP returns from the function it stands in: within a helper it would
// leave only the helper and the test would run on without a router.
#define START_OR_SKIP(f, options) \
  if (!(f).Start(options)) GTEST_SKIP() << "no IPv6 loopback: " << (f).router->start_error()

TEST(SimRouterPinhole, OnlyAnIgdV2ThatHasItDescribesTheService) {
  Firewall v2;
  START_OR_SKIP(v2, V2());
  auto service = parse::ParseFirewallService(v2.Description(), v2.Root());
  ASSERT_TRUE(service);
  EXPECT_EQ(service->control_url, v2.Base() + "/ctl/IP6FCtl");
  for (sim::RouterOptions options : {V2(false), [] {
                                       auto v1 = V2();
                                       v1.igd_version = 1;
                                       return v1;
                                     }()}) {
    Firewall none;
    START_OR_SKIP(none, options);
    EXPECT_FALSE(parse::ParseFirewallService(none.Description(), none.Root()));
    auto got = none.client->Post("/ctl/IP6FCtl", parse::GetFirewallStatusBody(), "text/xml");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 404);
  }
}

TEST(SimRouterPinhole, APinholeIsAddedKeptUpdatedAndDeletedByItsId) {
  Firewall f;
  START_OR_SKIP(f, V2());
  // Asked first, on an empty table, to show that both switches are on before a pinhole is added.
  auto status = f.Call("GetFirewallStatus", parse::GetFirewallStatusBody(), parse::ReadFirewallStatus);
  EXPECT_EQ(status.verdict, V::kDone);
  EXPECT_TRUE(status.firewall_enabled && status.inbound_allowed);

  auto added = f.Call("AddPinhole", parse::AddPinholeBody(Loopback(), 30), parse::ReadAddPinhole);
  ASSERT_EQ(added.verdict, V::kDone);
  EXPECT_EQ(added.unique_id, 1u);
  // The same pinhole asked again keeps its id.
  EXPECT_EQ(f.Call("AddPinhole", parse::AddPinholeBody(Loopback(), 30), parse::ReadAddPinhole).unique_id, 1u);
  // Two AddPinhole calls were made, yet one row is expected.
  auto table = f.router->Pinholes();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].internal_client, "::1");
  EXPECT_EQ(table[0].internal_port, 4001);
  EXPECT_EQ(table[0].protocol, 6);
  EXPECT_EQ(table[0].lease, 30);

  EXPECT_EQ(f.Call("UpdatePinhole", parse::UpdatePinholeBody(1, 90), parse::ReadUpdatePinhole).verdict,
            V::kDone);
  // The new lease replaces the old one: 30 becomes 90, not 120.
  EXPECT_EQ(f.router->Pinholes().at(0).lease, 90);
  EXPECT_EQ(f.Call("DeletePinhole", parse::DeletePinholeBody(1), parse::ReadDeletePinhole).verdict, V::kDone);
  EXPECT_TRUE(f.router->Pinholes().empty());
  // Deleting twice gives 704, the service's "no such entry", which the reader turns into kGone. A
  // keeper can then tell a lost pinhole from a refusal.
  auto again = f.Call("DeletePinhole", parse::DeletePinholeBody(1), parse::ReadDeletePinhole);
  EXPECT_EQ(again.verdict, V::kGone);
  EXPECT_EQ(again.code, 704);
  EXPECT_EQ(f.Call("UpdatePinhole", parse::UpdatePinholeBody(1, 90), parse::ReadUpdatePinhole).verdict,
            V::kGone);

  std::vector<std::string> lines;
  for (const auto& r : f.router->Requests()) lines.push_back(r.Line());
  // Calls that failed are recorded too, with the number that was asked for, and the repeated
  // AddPinhole shows number 1 both times.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "router: upnp6 GetFirewallStatus: ok",
                       "router: upnp6 AddPinhole TCP -> ::1:4001 lease 30 s pinhole 1: ok",
                       "router: upnp6 AddPinhole TCP -> ::1:4001 lease 30 s pinhole 1: ok",
                       "router: upnp6 UpdatePinhole lease 90 s pinhole 1: ok",
                       "router: upnp6 DeletePinhole pinhole 1: ok",
                       "router: upnp6 DeletePinhole pinhole 1: error 704",
                       "router: upnp6 UpdatePinhole lease 90 s pinhole 1: error 704",
                   }));
}

TEST(SimRouterPinhole, RefusalsAsTheRouterDaemonAnswersThem) {
  Firewall f;
  START_OR_SKIP(f, V2());
  nat::Ipv6Bytes other{};
  // This is 2001:db8::10, a documentation address, while the request comes from ::1, so the router
  // must answer 606.
  other[0] = 0x20, other[1] = 0x01, other[2] = 0x0d, other[3] = 0xb8, other[15] = 0x10;
  auto foreign = f.Call("AddPinhole", parse::AddPinholeBody(other, 30), parse::ReadAddPinhole);
  EXPECT_EQ(foreign.verdict, V::kNotAuthorized);
  EXPECT_EQ(foreign.code, 606);
  // A lease of 0 (never sent by the agent, which holds its lease finite) is refused.
  auto endless = f.Call("AddPinhole",
                        parse::SoapRequestBody("AddPinhole", parse::kFirewallServiceType,
                                               {{"RemoteHost", ""},
                                                {"RemotePort", "0"},
                                                {"InternalClient", "::1"},
                                                {"InternalPort", "4001"},
                                                {"Protocol", "6"},
                                                {"LeaseTime", "0"}}),
                        parse::ReadAddPinhole);
  // Error 402 is read as a plain refusal, unlike 606 above, which has a verdict of its own.
  EXPECT_EQ(endless.verdict, V::kRefused);
  EXPECT_EQ(endless.code, 402);
  // Neither refused call may have left a pinhole.
  EXPECT_TRUE(f.router->Pinholes().empty());

  // Each case turns off one switch and leaves the other on, so the code tells which one stopped
  // the pinhole: 702 for the firewall, 703 for inbound pinholes.
  struct Case {
    bool enabled, inbound;
    int code;
  } cases[] = {{false, true, 702}, {true, false, 703}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto options = V2();
    options.firewall_enabled = c.enabled;
    options.inbound_pinholes = c.inbound;
    Firewall closed;
    START_OR_SKIP(closed, options);
    auto status = closed.Call("GetFirewallStatus", parse::GetFirewallStatusBody(), parse::ReadFirewallStatus);
    // The status reader gives the closed verdict when either flag is off, so a caller can learn
    // this before it tries to add anything.
    EXPECT_EQ(status.verdict, V::kFirewallClosed);
    EXPECT_EQ(status.firewall_enabled, c.enabled);
    EXPECT_EQ(status.inbound_allowed, c.inbound);
    auto add = closed.Call("AddPinhole", parse::AddPinholeBody(Loopback(), 30), parse::ReadAddPinhole);
    EXPECT_EQ(add.verdict, V::kFirewallClosed);
    EXPECT_EQ(add.code, c.code);
    EXPECT_TRUE(closed.router->Pinholes().empty());
  }
}

TEST(SimRouterPinhole, APinholeWhoseLeasePassesIsGone) {
  Firewall f;
  START_OR_SKIP(f, V2());
  ASSERT_EQ(f.Call("AddPinhole", parse::AddPinholeBody(Loopback(), 1), parse::ReadAddPinhole).verdict,
            V::kDone);
  EXPECT_EQ(f.router->Pinholes().size(), 1u);
  // The lease is 1 s and the wait 1.3 s, so the pinhole must have ended by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_TRUE(f.router->Pinholes().empty());
  // An update cannot revive an ended pinhole; it gets the same verdict as one that was deleted,
  // and a new AddPinhole is needed.
  EXPECT_EQ(f.Call("UpdatePinhole", parse::UpdatePinholeBody(1, 30), parse::ReadUpdatePinhole).verdict,
            V::kGone);
}

}  // namespace
}  // namespace monitor
