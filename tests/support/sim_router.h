// A simulated router for in-process tests, with the settings pointed at it: one loopback
// address of its own (NAT-PMP and PCP always talk to port 5351, so parallel test processes
// each take another 127.x.y.z) with UPnP through its root description URL, NAT-PMP and PCP on
// port 5351 and SSDP there, as one router has them at its one LAN address.
#pragma once

// Header only: test_support does not link the sim libraries; the tests that use it do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/router/router.h"
#include "state/settings.h"

namespace monitor::testing {

struct SimRouterSetup {
  bool upnp = true;
  bool natpmp = false;
  bool pcp = false;  // on the NAT-PMP port; without natpmp a PCP-only router
  std::uint32_t pcp_min_lifetime = 0;
  // With pcp: PCP over IPv6 as well, at pcp6_address on pcp6_port (0: an ephemeral one; 5351
  // only in a network namespace of the test's own).
  bool pcp6 = false;
  std::string pcp6_address = "::1";
  std::uint16_t pcp6_port = 0;
  int igd_version = 1;
  std::string external_address = "198.51.100.1";
  bool ssdp = false;  // answers SSDP searches (settings.ssdp_port points at it)
  // IGD v2 only: the IPv6 firewall service, at firewall_address when one is named.
  bool ipv6_firewall = false;
  std::string firewall_address{};
  bool firewall_dual_stack = false;
  bool firewall_enabled = true;
  bool inbound_pinholes = true;
};

// Starts the router and points settings.igd_url and settings.natpmp_gateway at it. A side
// that is off is pointed at a port of its address where nothing listens, so it fails at once
// and nothing ever leaves the machine. None when no address could be bound.
inline std::unique_ptr<sim::Router> StartSimRouter(const SimRouterSetup& setup) {
  std::mt19937 random(static_cast<unsigned>(::getpid()) * 7919u +
                      static_cast<unsigned>(std::random_device{}()));
  std::uniform_int_distribution<int> octet(1, 254);
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string loopback = "127." + std::to_string(octet(random)) + "." +
                                 std::to_string(octet(random)) + "." + std::to_string(octet(random));
    sim::RouterOptions options;
    options.http_address = loopback;
    options.natpmp_address = loopback;
    options.ssdp_address = loopback;
    if (setup.natpmp || setup.pcp) options.natpmp_port = 5351;
    options.natpmp = setup.natpmp;
    options.pcp = setup.pcp;
    options.pcp_min_lifetime = setup.pcp_min_lifetime;
    if (setup.pcp6) {
      options.pcp6_address = setup.pcp6_address;
      options.pcp6_port = setup.pcp6_port;
    }
    options.igd_version = setup.igd_version;
    options.external_address = setup.external_address;
    if (setup.ssdp) options.ssdp_port = 0;
    options.ipv6_firewall = setup.ipv6_firewall;
    options.firewall_address = setup.firewall_address;
    options.firewall_dual_stack = setup.firewall_dual_stack;
    options.firewall_enabled = setup.firewall_enabled;
    options.inbound_pinholes = setup.inbound_pinholes;
    auto router = std::make_unique<sim::Router>();
    if (!router->Start(options)) continue;
    settings.igd_url = setup.upnp ? router->RootUrl() : "http://" + loopback + ":1/rootDesc.xml";
    settings.natpmp_gateway = loopback;
    if (setup.ssdp) settings.ssdp_port = router->ssdp_port();
    return router;
  }
  return nullptr;
}

// Samples the router's table every 25 ms until `until`; a failure names the first external
// port found missing and when.
inline ::testing::AssertionResult NeverMissing(const sim::Router& router,
                                               const std::vector<std::int64_t>& ports,
                                               std::chrono::steady_clock::time_point until) {
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    auto table = router.Mappings();
    for (auto port : ports) {
      if (std::none_of(table.begin(), table.end(), [&](const auto& m) { return m.external_port == port; })) {
        auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        return ::testing::AssertionFailure() << "port " << port << " missing after " << at.count() << " ms";
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace monitor::testing
