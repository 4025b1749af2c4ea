/*
 * Checks the light setters through the two shared values they write, Chang_Red and
 * Chang_green_net: a table sets both, makes one call and compares both. A second test covers
 * serial number cleaning, the K7M prefix and two starting values.
 */
#include "wire/light_requests.h"

#include <gtest/gtest.h>

#include "platform/text.h"
#include "state/state.h"
#include "support/agent_state.h"

namespace monitor {
namespace {

struct LightCase {
  const char* name;
  std::int64_t red_before, net_before;
  void (*call)();
  std::int64_t red_after, net_after;
};

TEST(LightRequests, SettersRaiseAndClearAsDocumented) {
  const LightCase cases[] = {
      {"system alarm", 0, 0, [] { wire::SetSystemLight(0, 2); }, 1, 0},
      {"system alarm ignores first argument", 0, 0, [] { wire::SetSystemLight(7, 2); }, 1, 0},
      {"system other flag changes nothing", 0, 1, [] { wire::SetSystemLight(0, 1); }, 0, 1},
      {"network alarm raises both", 0, 0, [] { wire::SetNetworkLight(1); }, 1, 1},
      {"network other flag clears network only", 1, 1, [] { wire::SetNetworkLight(0); }, 1, 0},
      {"clear drops both", 1, 1, [] { wire::ClearRequests(); }, 0, 0},
  };
  testing::SavedAgentState saved;
  for (const auto& c : cases) {
    // Both values are set for each row, so no row depends on what the previous call left.
    Chang_Red = c.red_before;
    Chang_green_net = c.net_before;
    c.call();
    EXPECT_EQ(Chang_Red.load(), c.red_after) << c.name;
    EXPECT_EQ(Chang_green_net.load(), c.net_after) << c.name;
  }
}

TEST(AgentState, SerialNumberIsCleanedAndModelTested) {
  EXPECT_EQ(platform::CleanText("  K7M\n123 \n"), "K7M123");
  EXPECT_EQ(platform::CleanText("\n\t\n"), "");
  EXPECT_TRUE(IsK7M("K7M0001"));
  EXPECT_TRUE(IsK7M("K7M"));
  EXPECT_FALSE(IsK7M("K7"));
  EXPECT_FALSE(IsK7M("k7m123"));
  // Nothing here sets these two, so a test that changed them earlier in the same process would
  // break this.
  EXPECT_EQ(One_Times.load(), 1);
  EXPECT_EQ(Network, 1);
}

}  // namespace
}  // namespace monitor
