// The port-text rule: what the texts of a mapped port become after the router named a port.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "reach/portmap.h"

namespace monitor::reach {
namespace {

TEST(PortTexts, FollowANonZeroPortAndKeepTheirValueOnZero) {
  using std::nullopt;
  struct Case {
    const char* name;
    std::int64_t port;
    std::string plain;
    std::optional<std::string> reported;
    std::string plain_after;
    std::optional<std::string> reported_after;
  };
  const Case cases[] = {
      {"first success, swarm", 4001, "", "", "4001", "4001"},
      {"first success, api", 5001, "", "", "5001", "5001"},
      {"first success, ssh: no reported text", 2222, "", nullopt, "2222", nullopt},
      {"a changed port replaces both", 14001, "4001", "4001", "14001", "14001"},
      {"a stale reported text follows the plain one", 4001, "4001", "4101", "4001", "4001"},
      {"port 0 keeps the earlier texts", 0, "4101", "4101", "4101", "4101"},
      {"port 0 on a first call leaves the texts empty", 0, "", "", "", ""},
      {"port 0 keeps the ssh text", 0, "2322", nullopt, "2322", nullopt},
  };
  for (const auto& c : cases) {
    const PortTexts after = UpdatePortTexts(c.port, {c.plain, c.reported});
    EXPECT_EQ(after.plain, c.plain_after) << c.name;
    EXPECT_EQ(after.reported, c.reported_after) << c.name;
  }
}

}  // namespace
}  // namespace monitor::reach
