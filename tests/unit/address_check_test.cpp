// The status update's address check: the router's external address against what the server
// holds, and what follows (alarms, flags, the rewritten list, the node info update).
#include "tasks/address_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected/address_check_bytes.h"
#include "records/nodeinfo.h"
#include "wire/alarm.h"

namespace monitor::tasks {
namespace {

using namespace testing::address_check;

// Each row feeds one set of inputs to CheckAddresses and compares the whole verdict: alarms,
// light, port mapping flag, address list, update and counter. The verdict is only returned, so the
// rows need no server and no process-wide state, and do not depend on each other.
TEST(AddressCheck, VerdictFromCountAddressesAndRouter) {
  // IP_COUNT and Address as the task read them from the server (-1 and none when the query
  // failed), the router's external address (empty: no gateway, or unreadable), One_Times.
  struct Case {
    const char* name;
    std::int64_t count;
    std::vector<std::string> address;
    std::string router_ip;
    std::int64_t one_times;
    std::vector<std::string> alarms;  // in the order raised
    // Expected system_light of the verdict; the rows that set it are those that also expect
    // kOnlyOne.
    bool light;
    bool flag;
    // The list as it stands after the check. With count 2 and {kA, kB}, a router at kA gives {kA,
    // kA}; with count 3 the same input leaves {kA, kB}.
    std::vector<std::string> address_after;
    // Holds at most one body. An empty list means no update at all, while {""} means an update
    // whose body is empty, as when the router's address is unreadable with count 1.
    std::vector<std::string> updates;
    // The counter rises by one or stays. In the count 3 rows with three addresses, a first run
    // goes from 1 to 2 and sends an update; a later run stays at 2 and sends none.
    std::int64_t one_times_after;
  };
  const Case cases[] = {
      {"one address, unchanged", 1, {kA}, kA, 1, {}, false, false, {kA}, {AddressBody(kA, "", kA)}, 1},
      {"one address, changed", 1, {kA}, kB, 1, {kOnlyIp}, false, true, {kA}, {AddressBody(kB, "", kB)}, 1},
      {"count 0 compares as 1", 0, {kA}, kB, 1, {kOnlyIp}, false, true, {kA}, {AddressBody(kB, "", kB)}, 1},
      {"count 0, no address", 0, {}, kA, 1, {}, false, false, {}, {AddressBody(kA, "", kA)}, 1},
      {"count 1, two addresses",
       1,
       {kA, kB},
       kC,
       1,
       {},
       false,
       false,
       {kA, kB},
       {AddressBody(kC, "", kC)},
       1},
      {"query failed: -1", -1, {}, kA, 1, {}, false, false, {}, {AddressBody(kA, "", kA)}, 1},
      {"count 2: entries overwritten",
       2,
       {kA, kB},
       kA,
       1,
       {k47},
       false,
       true,
       {kA, kA},
       {AddressBody(kA, kA, kA)},
       2},
      {"count 2, second entry empty",
       2,
       {kA, ""},
       kA,
       1,
       {kOnlyOne, k47},
       true,
       true,
       {kA, kA},
       {AddressBody(kA, kA, kA)},
       2},
      {"count 3: both changed",
       3,
       {kA, kB},
       kC,
       1,
       {k39, k47},
       false,
       true,
       {kA, kB},
       {AddressBody(kC, kC, kC)},
       2},
      {"count 3: second changed, later run",
       3,
       {kA, kB},
       kA,
       5,
       {k47},
       false,
       true,
       {kA, kB},
       {AddressBody(kA, kA, kA)},
       6},
      {"count 3, three addresses, first run",
       3,
       {kA, kB, kC},
       kA,
       1,
       {},
       false,
       false,
       {kA, kB, kC},
       {AddressBody(kA, kA, kA)},
       2},
      {"count 3, three addresses, later run", 3, {kA, kB, kC}, kA, 2, {}, false, false, {kA, kB, kC}, {}, 2},
      {"count 3, a single address",
       3,
       {kA},
       kA,
       2,
       {kOnlyOne},
       true,
       false,
       {kA},
       {AddressBody(kA, kA, kA)},
       3},
      {"count 2, no gateway", 2, {kA, kB}, "", 2, {}, false, false, {"", ""}, {""}, 3},
      {"external address unreadable", 1, {kA}, "", 1, {}, false, false, {kA}, {""}, 1},
      {"count 3, unreadable, later run", 3, {kA, kB}, "", 2, {}, false, false, {kA, kB}, {}, 2},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since every row runs through the same checks below.
    SCOPED_TRACE(c.name);
    const AddressVerdict verdict = CheckAddresses(
        {.count = c.count,
         .address = c.address,
         .router_ip = c.router_ip,
         .one_times = c.one_times,
         .ports = {.ssh_port = "2222", .swarm_port = "4001", .api_port = "5001", .gateway_port = ""},
         .peer_id = kPeer});
    // Alarms are compared as finished bodies, with kSerial filled in as the third text because the
    // test supplies it, not the verdict.
    std::vector<std::string> alarms;
    for (const auto& a : verdict.alarms)
      alarms.push_back(wire::AlarmBody(a.name, a.message, kSerial, a.type));
    // Order counts here: for count 3 with both entries changed, k39 must come before k47.
    EXPECT_EQ(alarms, c.alarms);
    EXPECT_EQ(verdict.system_light, c.light);
    EXPECT_EQ(verdict.port_mapping, c.flag);
    // A verdict without an address list means the old one is kept, so the row's input stands in
    // for it.
    EXPECT_EQ(verdict.address.value_or(c.address), c.address_after);
    std::vector<std::string> updates;
    if (verdict.update) updates.push_back(records::NodeInfoBody(*verdict.update));
    EXPECT_EQ(updates, c.updates);
    // The verdict only says whether to count; the addition is done here, so 5 with count_update
    // set gives 6.
    EXPECT_EQ(c.one_times + (verdict.count_update ? 1 : 0), c.one_times_after);
  }
}

}  // namespace
}  // namespace monitor::tasks
