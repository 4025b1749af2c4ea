// A test of the NAT layer against a simulated router of its own: short exchange limits, the
// router stopped and the agent state restored after each test. Included only by tests that link
// the NAT layer (it calls it).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "nat/nat.h"
#include "state/options.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/loopback.h"
#include "support/sim_router.h"

namespace monitor::testing {

class NatRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    timing.nat_discovery = 3000ms;
    timing.nat_soap = 500ms;
    timing.natpmp_request = 300ms;
  }
  void TearDown() override {
    if (router_) router_->Stop();
  }
  sim::Router& Start(SimRouterSetup setup) {
    router_ = StartSimRouter(setup);
    if (!router_) throw std::runtime_error("cannot start the simulated router");
    return *router_;
  }
  std::shared_ptr<nat::Gateway> Discover() {
    auto found = nat::DiscoverGateway(NatOptions());
    if (!found.value) throw std::runtime_error("no gateway: " + found.error.value_or(""));
    return found.value;
  }

  std::unique_ptr<sim::Router> router_;
  SavedAgentState saved_;
};

// A test in a network namespace of its own, so that its LAN hosts are loopback addresses of its
// own (the gateway 127.0.0.1, which the NAT-PMP gateway setting names in place of the default
// route's) and its SSDP search meets nothing else; short exchange limits, the agent state
// restored after it. Skipped where no namespace can be made.
class NatNamespaceTest : public ::testing::Test {
 protected:
  static constexpr char kGateway[] = "127.0.0.1";
  void SetUp() override {
    using namespace std::chrono_literals;
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    if (!LoopbackUp()) GTEST_SKIP() << "cannot bring loopback up";
    timing.nat_discovery = 2000ms;
    timing.nat_soap = 500ms;
    timing.natpmp_request = 300ms;
    settings.natpmp_gateway = kGateway;
  }

  SavedAgentState saved;
};

}  // namespace monitor::testing
