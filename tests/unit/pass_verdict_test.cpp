// When a supervision pass counts as failed for the restart rule by what its exchanges met.
#include <gtest/gtest.h>

#include "agent/agent.h"

namespace monitor::agent {
namespace {

TEST(PassVerdict, FailedOnlyWhenEveryExchangeFailedHere) {
  struct Case {
    std::int64_t exchanges, local_failures;
    std::optional<std::string> failure;
  } cases[] = {
      {0, 0, std::nullopt},  // nothing asked (no exchange is no evidence)
      {7, 0, std::nullopt},  // the server answered, or was down, or silent: not ours
      {7, 6, std::nullopt},  // one got out
      {7, 7, "every exchange of the pass failed here: Too many open files"},
      {1, 1, "every exchange of the pass failed here: Too many open files"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocalFailureOfPass(c.exchanges, c.local_failures, "Too many open files"), c.failure)
        << c.exchanges << " exchanges, " << c.local_failures << " failed here";
}

}  // namespace
}  // namespace monitor::agent
