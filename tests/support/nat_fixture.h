// A test of the NAT layer against a simulated router of its own: short exchange limits, the
// router stopped and the agent state restored after each test. Included only by tests that link
// the NAT layer (it calls it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "nat/nat.h"
#include "state/options.h"
#include "state/settings.h"
#include "support/agent_state.h"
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

}  // namespace monitor::testing
