// The values the agent ships with, each against its literal: every other test sets its own
// Timing, so this is the one place where a changed default shows. Every value the product
// fixes belongs in this table (a new Timing field, a new cap, a new fixed port), so that
// changing one is a deliberate edit of two places.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/http.h"
#include "runner/runner.h"
#include "state/ports.h"
#include "state/settings.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;

std::int64_t Ms(std::chrono::milliseconds d) {
  return d.count();
}

TEST(ShippedValues, AreTheRequiredOnes) {
  struct Row {
    const char* what;
    std::int64_t shipped;
    std::int64_t required;
  };
  constexpr std::int64_t kMiB = 1024 * 1024;
  const Row rows[] = {
      // Timing, in milliseconds; this process never changes it.
      {"pause between failed reachability checks at start-up", Ms(timing.network_wait), Ms(3s)},
      {"settle after the network answers at start-up", Ms(timing.settle), Ms(10s)},
      {"pause after each supervision pass", Ms(timing.pass_pause), Ms(20s)},
      {"reachability checks per pass", timing.reachability_checks, 3},
      {"failed passes in a row before a restart", timing.failed_passes_for_restart, 5},
      {"failed light runs in a row before a restart", timing.failed_light_runs_for_restart, 20},
      {"deadline of a pass's context", Ms(timing.pass_deadline), Ms(35s)},
      {"tries per port mapping", timing.mapping_tries, 5},
      {"pause after a failed mapping try", Ms(timing.mapping_retry), Ms(1s)},
      {"lease asked for with each mapping", Ms(timing.mapping_lease), Ms(30s)},
      {"server request: connect time-out and whole-exchange deadline", Ms(timing.dial), Ms(5s)},
      {"allow-list request limit", Ms(timing.tactics_limit), Ms(30s)},
      {"device command limit", Ms(timing.command_limit), Ms(120s)},
      {"image fetch limit", Ms(timing.fetch_limit), Ms(90s)},
      {"OS update script limit", Ms(timing.update_script_limit), Ms(30min)},
      {"gateway search", Ms(timing.nat_discovery), Ms(10s)},
      {"one UPnP SOAP exchange", Ms(timing.nat_soap), Ms(5s)},
      {"one NAT-PMP request", Ms(timing.natpmp_request), Ms(2s)},
      {"signal shutdown, from its line to the exit", Ms(timing.shutdown_budget), Ms(10s)},
      {"grace of a running command at the exit", Ms(timing.command_end_grace), Ms(1s)},
      {"grace of the update script at the exit", Ms(timing.update_script_end_grace), Ms(5s)},
      {"longest work outside a bounded wait, for the watchdog", Ms(timing.progress_gap), Ms(2min)},
      // Caps, in bytes.
      {"reply body cap", static_cast<std::int64_t>(platform::http::kMaxReplyBody), 4 * kMiB},
      {"reply header cap", static_cast<std::int64_t>(platform::http::kMaxReplyHeader), 64 * 1024},
      {"captured command output cap", static_cast<std::int64_t>(runner::kMaxCapturedOutput), 1 * kMiB},
      // Fixed server ports.
      {"device port", settings.device_port, 6012},
      {"node port", settings.node_port, 6016},
  };
  for (const auto& row : rows) EXPECT_EQ(row.shipped, row.required) << row.what;
  // The router's ports: the three mapped in their order, and the four removed at shutdown.
  std::vector<int> mapped;
  for (std::size_t row : kMappingPlan) mapped.push_back(kAgentPorts[row].number);
  EXPECT_EQ(mapped, (std::vector<int>{4001, 5001, 2222}));
  EXPECT_EQ(std::vector<int>(kRemovedPorts.begin(), kRemovedPorts.end()),
            (std::vector<int>{2222, 4001, 5001, 8080}));
  // The light job's interval: every 3 s, at the whole seconds that are multiples of 3.
  EXPECT_EQ(timing.light_schedule, "*/3 * * * * ?");
}

}  // namespace
}  // namespace monitor
