// What `velmor-monitor status` makes of the agent's facts: the status document built from the
// record and the router's handle, the problems it names (the first one tops the report) and
// the human report's lines.
#include <gtest/gtest.h>

#include "agent/status_command.h"
#include "agent/status_file.h"

namespace monitor::agent {
namespace {

using std::chrono::seconds;

// Both clocks are fixed and handed to StatusDocument, so every expected time is exact arithmetic
// on kNow and no test depends on when it runs.
constexpr status::Seconds kNow = 1'700'000'000;
// The same instant as kNow, on the steady clock that the router's snapshot keeps its times in. The
// pair is what turns a steady time into wall-clock time: kSteadyNow - 10 s comes out as kNow - 10.
const auto kSteadyNow = std::chrono::steady_clock::now();

// The two inputs of a status document: the record, stamped in wall-clock seconds, and the router's
// snapshot, stamped in steady time. An empty router stands for an agent that holds no gateway.
struct World {
  status::Record record;
  std::optional<nat::Snapshot> router;
};

// A pass that found the router, mapped the three ports, and all that follows, well.
World Healthy() {
  World w;
  w.record.pid = 4321;
  w.record.started_at = kNow - 3600;
  w.record.phase = "running";
  w.record.pass = {.count = 12, .started_at = kNow - 30, .ended_at = kNow - 5, .took_ms = 4200};
  w.record.streaks["supervision pass"] = {0, 5};
  w.record.server["POST /api/v1/alarm_info"] = {.ok_at = kNow - 10};
  w.record.router = {.searched_at = kNow - 3500,
                     .gateway = "UPnP http://192.168.1.1:5000/ctl/IPConn",
                     .external_address = "198.51.100.1",
                     .external = {.ok_at = kNow - 3500}};
  // The record and the snapshot below must name the same three ports, or the healthy world would
  // itself report a port as not mapped.
  for (std::uint16_t port : {4001, 5001, 2222}) w.record.ports[port] = {port, {.ok_at = kNow - 3500}};
  w.record.allow_list = {"192.0.2.4", "198.51.100.8"};
  w.record.allow_list_at = kNow - 6;
  w.record.tools["velmor-gpio-set.sh"] = {{.ok_at = kNow - 1}, 0};
  nat::Snapshot snapshot{.gateway = "UPnP http://192.168.1.1:5000/ctl/IPConn", .external = "198.51.100.1"};
  // A 30 s lease granted 10 s ago leaves 20 s, the figure the document and report tests expect.
  for (std::uint16_t port : {4001, 5001, 2222})
    snapshot.mappings.push_back({"tcp", port, port, seconds(30), kSteadyNow - seconds(10), std::nullopt});
  w.router = snapshot;
  return w;
}

nlohmann::json Document(const World& w) {
  return StatusDocument(w.record, w.router, {}, kSteadyNow, kNow);
}

// Each case compares the whole list, so an extra problem, a missing one or a different order fails
// as well as a wrong text.
TEST(StatusReport, NamesWhatIsWrongTheMostTellingFirst) {
  struct Case {
    const char* what;
    void (*spoil)(World&);
    std::vector<std::string> problems;
  } cases[] = {
      {"all well", [](World&) {}, {}},
      {"before the first pass searched for the router",
       [](World& w) {
         // Without a search time or a search error, the missing router and ports count as not
         // looked for yet, so nothing is reported.
         w.record.router = {};
         w.record.ports.clear();
         w.router.reset();
       },
       {}},
      {"the swarm port refused: the rest of the plan is not tried",
       [](World& w) {
         w.record.ports[4001].outcome = {.ok_at = 0,
                                         .failed_at = kNow - 20,
                                         .error = "UPnP AddPortMapping: error 718 ConflictInMappingEntry",
                                         .failing = true};
         // The two later ports vanish from the record and the snapshot, yet both are still
         // expected among the problems, without a reason since none was recorded.
         w.record.ports.erase(5001);
         w.record.ports.erase(2222);
         w.router->mappings.clear();
       },
       {"port 4001 not mapped: UPnP AddPortMapping: error 718 ConflictInMappingEntry", "port 5001 not mapped",
        "port 2222 not mapped"}},
      {"no gateway answered",
       [](World& w) {
         // Unlike the case before the first pass, a search has ended here with an error. That one
         // problem stands for all: the ports are not listed as unmapped besides.
         w.record.router = {.searched_at = kNow - 40, .search_error = "UPnP: no answer; NAT-PMP: no answer"};
         w.router.reset();
       },
       {"no router found: UPnP: no answer; NAT-PMP: no answer"}},
      {"the keeper's renewal fails",
       [](World& w) { w.router->mappings[0].failure = "UPnP AddPortMapping: connection refused"; },
       {"port 4001 not renewed: UPnP AddPortMapping: connection refused"}},
      {"another NAT in front",
       [](World& w) { w.router->external = "100.64.0.1"; },
       {"double NAT: the router's external address 100.64.0.1 is not public"}},
      {"the LED tool fails, silently in the journal",
       [](World& w) {
         w.record.tools["velmor-gpio-set.sh"] = {
             {.ok_at = kNow - 80, .failed_at = kNow - 1, .error = "exit status 1", .failing = true}, 42};
       },
       {"velmor-gpio-set.sh failed 42 times in a row: exit status 1"}},
      {"a tool that failed once and works again",
       [](World& w) {
         // The old error stays in the record, but the tool is not marked failing and its count is
         // 0, so it is no problem.
         w.record.tools["velmor-get-cpu-temp.sh"] = {
             {.ok_at = kNow - 2, .failed_at = kNow - 30, .error = "x"}, 0};
       },
       {}},
      {"an endpoint failing now, another that came back",
       [](World& w) {
         w.record.server["GET /api/v1/getDevopsInfo/"] = {.ok_at = kNow - 100,
                                                          .failed_at = kNow - 9,
                                                          .error = "connect: Connection refused",
                                                          .failing = true};
         // The success at kNow - 8 is later than the failure at kNow - 50 and failing is not set,
         // so only the other endpoint is named.
         w.record.server["PUT /api/cloud/v1/up_node_info"] = {
             .ok_at = kNow - 8, .failed_at = kNow - 50, .error = "HTTP status 500"};
       },
       {"server GET /api/v1/getDevopsInfo/: connect: Connection refused"}},
      {"the last pass failed",
       [](World& w) { w.record.pass.failure = "a task could not be started"; },
       {"last pass failed: a task could not be started"}},
  };
  for (const auto& c : cases) {
    // A fresh world for each case keeps one case's damage out of the next.
    World w = Healthy();
    c.spoil(w);
    EXPECT_EQ(ProblemsOf(Document(w)), c.problems) << c.what;
  }
}

TEST(StatusReport, TheDocumentTellsTheRouterMappingsAndPinholeInWallClockTime) {
  World w = Healthy();
  w.router->pinhole = {
      .offered = true, .client = "2001:db8:1::10", .lease = seconds(30), .granted = kSteadyNow - seconds(4)};
  w.router->mappings[2].lease = seconds(0);  // permanent
  const auto doc = Document(w);
  EXPECT_EQ(doc["router"]["protocol"], "UPnP");
  EXPECT_EQ(doc["router"]["address"], "192.168.1.1");
  EXPECT_EQ(doc["router"]["double_nat"], false);
  EXPECT_EQ(doc["router"]["pinhole"]["client"], "2001:db8:1::10");
  // Granted 4 s ago for 30 s: -4 + 30 gives 26 s from now.
  EXPECT_EQ(doc["router"]["pinhole"]["lease_ends_at"], kNow + 26);
  // The checks below index the array, so a wrong size has to end the test here.
  ASSERT_EQ(doc["mappings"].size(), 3u);
  // In the mapping order: the swarm port first.
  EXPECT_EQ(doc["mappings"][0]["internal"], 4001);
  EXPECT_EQ(doc["mappings"][0]["renewed_at"], kNow - 10);
  EXPECT_EQ(doc["mappings"][0]["lease_ends_at"], kNow + 20);
  EXPECT_EQ(doc["mappings"][1]["internal"], 5001);
  EXPECT_EQ(doc["mappings"][2]["internal"], 2222);
  // A zero lease has no end. Adding it to the grant time would give kNow - 10 and show a permanent
  // mapping as expired.
  EXPECT_TRUE(doc["mappings"][2]["lease_ends_at"].is_null());

  // An address in brackets, a gateway over NAT-PMP.
  w.router->gateway = "UPnP http://[fe80::1]:5000/ctl";
  EXPECT_EQ(Document(w)["router"]["address"], "fe80::1");
  w.router->gateway = "NAT-PMP 192.168.1.1";
  EXPECT_EQ(Document(w)["router"]["address"], "192.168.1.1");
  EXPECT_EQ(Document(w)["router"]["protocol"], "NAT-PMP");
}

TEST(StatusReport, OneScreenTopLineFirst) {
  World w = Healthy();
  w.record.tools["velmor-gpio-set.sh"] = {
      {.ok_at = kNow - 80, .failed_at = kNow - 1, .error = "exit status 1", .failing = true}, 42};
  // This failure is newer than the port's recorded success, but the port is not marked failing and
  // the router still holds its mapping. It therefore belongs on the port's line as the last
  // failure, not in the top line.
  w.record.ports[4001].outcome.failed_at = kNow - 3000;
  w.record.ports[4001].outcome.error = "UPnP AddPortMapping: error 718 ConflictInMappingEntry";
  const std::string report = StatusReport(Document(w), 4321, kNow);
  // rfind with position 0 can match only at the start, so this checks that the report begins with
  // the text.
  EXPECT_EQ(report.rfind(
                "velmor-monitor: degraded: velmor-gpio-set.sh failed 42 times in a row: exit status 1\n", 0),
            0u)
      << report;
  // The fragments stop where a formatted time would begin, so the check does not depend on how
  // times are written.
  for (const char* line :
       {"agent:      running, PID 4321, started ", "  TCP 4001 -> 4001, lease 20 s left, renewed ",
        "; last failure ", "allow-list: 2 entries, updated ",
        "  velmor-gpio-set.sh: failed 42 times in a row, last "})
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  std::size_t lines = 0;
  for (char c : report) lines += c == '\n';
  EXPECT_LE(lines, 24u) << report;

  // A dead agent's file: when it was last written, and nothing called degraded.
  const std::string dead = StatusReport(Document(w), 0, kNow + 90);
  EXPECT_EQ(dead.rfind("velmor-monitor: not running (last seen ", 0), 0u) << dead;
  EXPECT_NE(dead.find(" (90 s ago))\n"), std::string::npos) << dead;
  EXPECT_EQ(dead.find("degraded"), std::string::npos) << dead;
  EXPECT_NE(dead.find("TCP 4001 -> 4001, lease ran out, renewed "), std::string::npos) << dead;
  EXPECT_NE(dead.find("was PID 4321"), std::string::npos) << dead;
}

}  // namespace
}  // namespace monitor::agent
