// Rules of the NAT layer that hold whatever its inside: a NAT-PMP search that finds the
// unspecified address names no gateway, and an IGD v2 grant that names no port is held (and
// removed) as the port asked for, never as port 0. Against the public NAT API only.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "nat/nat.h"
#include "state/options.h"
#include "state/ports.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/loopback.h"
#include "support/sim_router.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using sim::Fault;
using sim::Operation;

// This thread in a network namespace of its own with loopback up (threads it starts follow);
// empty on success, else why not.
std::string OwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace: ") + std::strerror(errno);
  return testing::LoopbackUp() ? std::string() : std::string("cannot bring loopback up");
}

TEST(NatRules, NatpmpSearchThatFindsTheUnspecifiedAddressNamesNoGateway) {
  testing::SavedAgentState saved;
  // A default route with no gateway reads as 0.0.0.0, and a datagram to 0.0.0.0 reaches this
  // host: a NAT-PMP responder on loopback answers it. Its own namespace, so that the responder
  // on 127.0.0.1:5351 meets nothing else on the machine.
  if (auto why = OwnNetwork(); !why.empty()) GTEST_SKIP() << why;
  sim::RouterOptions options;
  options.natpmp_address = "127.0.0.1";
  options.natpmp_port = 5351;
  sim::Router router;
  ASSERT_TRUE(router.Start(options)) << router.start_error();
  settings.igd_url = "http://127.0.0.1:1/rootDesc.xml";  // no UPnP
  timing.nat_discovery = 2000ms;
  timing.natpmp_request = 500ms;

  settings.natpmp_gateway = "127.0.0.1";  // the same responder, named: a gateway
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  EXPECT_EQ(nat::Describe(*found.value), "NAT-PMP 127.0.0.1");

  settings.natpmp_gateway = "0.0.0.0";
  found = nat::DiscoverGateway(NatOptions());
  EXPECT_FALSE(found.value) << nat::Describe(*found.value);
  EXPECT_TRUE(found.error);
  router.Stop();
}

TEST(NatRules, IgdV2GrantNamingNoPortIsHeldAsThePortAskedFor) {
  testing::SavedAgentState saved;
  auto router = testing::StartSimRouter({.upnp = true, .igd_version = 2});
  ASSERT_TRUE(router);
  timing.nat_soap = 1000ms;
  auto found = nat::DiscoverGateway(NatOptions());
  ASSERT_TRUE(found.value) << found.error.value_or("");
  router->AddFault(Fault::PortZero(Operation::kAdd));
  auto got = nat::AddPortMapping(*found.value, "tcp", 2222, "SN", 30s);
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.value, 0);  // what the router said
  ASSERT_EQ(router->Mappings().size(), 1u);

  nat::RemoveMappings(*found.value, kPortProtocol, kRemovedPorts, platform::DeadlineIn(5s));
  for (const auto& r : router->Requests())
    if (r.action == "DeletePortMapping") {
      EXPECT_NE(r.external_port, 0) << r.Line();
    }
  EXPECT_TRUE(router->Mappings().empty());
  router->Stop();
}

}  // namespace
}  // namespace monitor
