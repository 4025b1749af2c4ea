/*
 * Checks the rule that turns a stored outage state and one network check into the next state and a
 * decision to report. A table covers the four combinations, then a sequence feeds each result into
 * the next pass.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"

namespace monitor::agent {
namespace {

TEST(OutageState, ReportsOnlyWhenTheNetworkAnswersAfterAnOutage) {
  struct Case {
    std::int64_t before;
    bool up;
    std::int64_t after;
    bool report;
  } cases[] = {{1, true, 0, true}, {1, false, 1, false}, {0, true, 0, false}, {0, false, 1, false}};
  for (const auto& c : cases) {
    OutageStep step = NextOutageState(c.before, c.up);
    EXPECT_EQ(step.state, c.after) << c.before << " " << c.up;
    EXPECT_EQ(step.report, c.report) << c.before << " " << c.up;
  }
}

TEST(OutageState, DownForThreePassesReportsOnceAtTheFourth) {
  std::int64_t state = 1;  // the process's starting value
  // State 1 at the start makes pass 0 report; passes 1 to 3 hold 1, pass 4 reports and clears it.
  const bool checks[] = {true, false, false, false, true, true};
  std::vector<int> reported_at;
  for (int pass = 0; pass < 6; ++pass) {
    OutageStep step = NextOutageState(state, checks[pass]);
    state = step.state;
    if (step.report) reported_at.push_back(pass);
  }
  EXPECT_EQ(reported_at, (std::vector<int>{0, 4}));  // the first pass, then the end of the outage
}

}  // namespace
}  // namespace monitor::agent
