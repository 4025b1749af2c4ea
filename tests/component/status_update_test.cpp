#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "expected/address_check_bytes.h"
#include "platform/background.h"
#include "platform/context.h"
#include "sim/router/router.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/server_test.h"
#include "support/sim_router.h"
#include "tasks/tasks.h"

namespace monitor::tasks {
namespace {

using namespace std::chrono_literals;
using sim::Canned;

using namespace testing::address_check;
const std::string kDisk = "WD-WCC4E5HF2NL7";  // the sim disk's

// Builds the reply by hand: count 2 with addresses x and y gives
// {"data":{"address":["x","y"],"default_network_num":2}}. Nothing is escaped, so the addresses
// must hold no quotes, and count need not match the length of the list.
std::string NodeInfoReply(std::int64_t count, const std::vector<std::string>& address) {
  std::string list;
  for (const auto& a : address) list += (list.empty() ? "\"" : ",\"") + a + "\"";
  return "{\"data\":{\"address\":[" + list + "],\"default_network_num\":" + std::to_string(count) + "}}";
}

class StatusUpdate : public testing::ServerTest {
 protected:
  StatusUpdate() : ServerTest(20s) {}
  void SetUp() override {
    ServerTest::SetUp();
    // Short times keep the test quick, as failed mappings are tried again and a missing gateway is
    // waited for.
    timing.mapping_retry = 10ms;
    timing.nat_discovery = 2s;
    settings.root = std::string(MONITOR_BINARY_DIR) + "/simroot";
    // Set in the environment so that programs started by the agent inherit it; TearDown removes it
    // again.
    setenv("VELMOR_SIM_LOG", log_.path().c_str(), 1);
    // By default the server's record agrees with this device, so a test sees a cross-check alarm
    // only if it replaces this reply.
    server_.SetDevopsInfo(
        Canned{200, "{\"datas\":{\"ipfs_id\":\"" + kPeer + "\",\"hard_ser_num\":\"" + kDisk + "\"}}", {}});
    router_ = testing::StartSimRouter({});
    ASSERT_TRUE(router_);
    DeviceId.Set(kSerial + "\n");
    ctx.Set(platform::ContextWithTimeout(30s));
  }
  void TearDown() override {
    ServerTest::TearDown();
    // gtest calls TearDown even when an ASSERT in SetUp failed, so the router may be null here.
    if (router_) router_->Stop();
    unsetenv("VELMOR_SIM_LOG");
  }

  // One run of the task, with every sender it started finished.
  void RunTask() {
    // Forgets earlier requests, so the filters below see this run alone.
    server_.ClearRequests();
    platform::WaitGroup wg;
    // Counted before the call, since the task is expected to mark itself done on this group.
    // WaitIdle then waits for the senders, which may outlive the task.
    wg.Add(1);
    Task_UpdateSystemInfo(wg, ctx.Get());
    wg.Wait();
    ASSERT_TRUE(platform::WaitIdle(20s));
  }
  // The alarms this task raises itself (the probes' own are theirs), sorted: senders race.
  std::vector<std::string> TaskAlarms() {
    // Keeps a body only if its alarm_name, the first field, begins with one of the listed names,
    // so alarms of other origin do not disturb the comparison.
    std::vector<std::string> out;
    for (auto& body : AlarmBodies())
      for (const char* name : {"Internet ", "ipfs ID error", "Hard disk serial number error",
                               "Get data from server is failed!", "Mem Usage"})
        if (body.starts_with(std::string("{\n\t\"alarm_name\":\"") + name)) out.push_back(body);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The node info updates of the task; the port mapping manager's carry the port flag.
  std::vector<std::string> AddressUpdates() {
    std::vector<std::string> out;
    for (auto& body : Bodies("/api/cloud/v1/up_node_info"))
      if (body.find("\"flag\":1") == std::string::npos) out.push_back(body);
    return out;
  }
  // The internet_ip of the task's facility update; the manager's carries force_execute 1.
  std::optional<std::string> InternetIp() {
    // Returns the address from the first matching update. An empty string means an update was sent
    // without an address, and nullopt means none was sent, so the two stay apart in comparisons.
    for (auto& body : Bodies("/api/v1/facility/update", "\"force_execute\": 0,")) {
      const std::string key = "\"internet_ip\": \"";
      // Points just past the opening quote, and the value runs up to the next quote.
      auto at = body.find(key) + key.size();
      return body.substr(at, body.find('"', at) - at);
    }
    return std::nullopt;
  }

  testing::TempDir log_;
  // Puts the simulated programs ahead of the system's own in PATH for as long as the fixture
  // lives.
  testing::PathPrepend path_{std::string(MONITOR_BINARY_DIR) + "/simroot/simbin"};
  std::unique_ptr<sim::Router> router_;
};

// The address check as the task carries it out: its inputs read from the server's reply and
// the router, its alarms, flag, Address, One_Times and node info update as they come out. The
// verdict itself is tabled in tests/unit/address_check_test.cpp.
TEST_F(StatusUpdate, AddressCheck) {
  enum class Gateway { kAnswers, kNone, kAddressFails };
  struct Case {
    const char* name;
    int status = 200;  // of the node-info reply; not 200 gives IP_COUNT -1 and no addresses
    std::int64_t count = 1;
    std::vector<std::string> address{};
    Gateway gateway = Gateway::kAnswers;
    std::string external{};
    std::int64_t one_times = 1;
    std::vector<std::string> alarms{};  // sorted
    bool flag = false;
    std::vector<std::string> address_after{};
    std::vector<std::string> updates{};
    std::int64_t one_times_after = 1;
  };
  const Case cases[] = {
      {.name = "one address, changed",
       .address = {kA},
       .external = kB,
       .alarms = {kOnlyIp},
       .flag = true,
       .address_after = {kA},
       .updates = {AddressBody(kB, "", kB)}},
      {.name = "query failed: -1",
       .status = 500,
       .count = 0,
       .address = {kA},
       .external = kA,
       .updates = {AddressBody(kA, "", kA)}},
      {.name = "count 2: entries overwritten",
       .count = 2,
       .address = {kA, kB},
       .external = kA,
       .alarms = {k47},
       .flag = true,
       .address_after = {kA, kA},
       .updates = {AddressBody(kA, kA, kA)},
       .one_times_after = 2},
      {.name = "count 3, three addresses, later run",
       .count = 3,
       .address = {kA, kB, kC},
       .external = kA,
       .one_times = 2,
       .address_after = {kA, kB, kC},
       .one_times_after = 2},
      {.name = "count 2, no gateway",
       .count = 2,
       .address = {kA, kB},
       .gateway = Gateway::kNone,
       .one_times = 2,
       .address_after = {"", ""},
       .updates = {""},
       .one_times_after = 3},
      {.name = "external address unreadable",
       .address = {kA},
       .gateway = Gateway::kAddressFails,
       .address_after = {kA},
       .updates = {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SavedAgentState each_case;
    router_->SetExternalAddress(c.gateway == Gateway::kAnswers ? c.external : kA);
    if (c.gateway == Gateway::kNone)
      settings.igd_url = "http://" + settings.natpmp_gateway + ":1/rootDesc.xml";
    if (c.gateway == Gateway::kAddressFails)
      router_->AddFault(sim::Fault::Error(sim::Operation::kAddress, 501, 100));
    server_.SetNodeInfo(Canned{c.status, NodeInfoReply(c.count, c.address), {}});
    One_Times = c.one_times;

    RunTask();

    EXPECT_EQ(TaskAlarms(), c.alarms);
    EXPECT_EQ(Flag_port_mapping.load(), c.flag);
    EXPECT_EQ(Address.Get(), c.address_after);
    EXPECT_EQ(AddressUpdates(), c.updates);
    EXPECT_EQ(One_Times.load(), c.one_times_after);
    EXPECT_EQ(InternetIp(), c.gateway == Gateway::kAnswers ? c.external : "");
    for (const auto& r : server_.Requests()) EXPECT_EQ(r.body.find("<nil>"), std::string::npos) << r.path;

    router_->ClearFaults();
  }
}

TEST_F(StatusUpdate, CrossCheckAgainstTheServersRecord) {
  // The address list and the router agree, so the only alarms left to expect come from the ids.
  server_.SetNodeInfo(Canned{200, NodeInfoReply(1, {kA}), {}});
  router_->SetExternalAddress(kA);
  server_.SetDevopsInfo(Canned{200, R"({"datas":{"ipfs_id":"QmOther","hard_ser_num":"HD-OTHER"}})", {}});
  ::testing::internal::CaptureStdout();
  RunTask();
  // The ids are printed in the order they are compared, ipfs first. The alarms below come out the
  // other way round because TaskAlarms sorts them and a capital H comes before a small i.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "========devops.Datas.IPFS_ID(QmOther)!=IPFS_ID(" + kPeer + ")======>>>\n" +
                "========devops.Datas.Hard_Ser_Num(HD-OTHER)!=HardNumId(" + kDisk + ")======>>>\n");
  EXPECT_EQ(TaskAlarms(),
            (std::vector<std::string>{
                AlarmBody("Hard disk serial number error", "Hard drive serial number does not exist",
                          "Hard drive serial number"),
                AlarmBody("ipfs ID error", "ipfs ID does not exist", "Abnormal ipfs ID")}));
}

TEST_F(StatusUpdate, DevopsQueryFailing) {
  server_.SetNodeInfo(Canned{200, NodeInfoReply(1, {kA}), {}});
  router_->SetExternalAddress(kA);
  server_.SetDevopsInfo(Canned{500, "{}", {}});
  ::testing::internal::CaptureStdout();
  RunTask();
  // With no record from the server nothing is compared, so no mismatch is printed and the failed
  // query is the one alarm.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(TaskAlarms(), std::vector<std::string>{AlarmBody("Get data from server is failed!",
                                                             "Get data is failed", "Get data error")});
  EXPECT_EQ(InternetIp(), kA);  // the facility update went all the same
}

TEST_F(StatusUpdate, QuietWhenEverythingAgrees) {
  server_.SetNodeInfo(Canned{200, NodeInfoReply(1, {kA}), {}});
  router_->SetExternalAddress(kA);
  ::testing::internal::CaptureStdout();
  RunTask();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The memory alarm stays quiet: the percentage is not worked out.
  EXPECT_EQ(TaskAlarms(), std::vector<std::string>{});
  auto facility = Bodies("/api/v1/facility/update", "\"force_execute\": 0,");
  // Fatal, because facility[0] is searched next. It also shows that the task sends a single
  // facility update per run.
  ASSERT_EQ(facility.size(), 1u);
  EXPECT_NE(facility[0].find("\"ssh_port\": 0,"), std::string::npos);
  EXPECT_NE(facility[0].find("\"used_percent\":0"), std::string::npos);
}

}  // namespace
}  // namespace monitor::tasks
