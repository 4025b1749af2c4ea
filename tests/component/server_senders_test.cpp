/*
 * Checks the senders that build a record's body and send it from the background, seen through a
 * simulated management server. A test starts the send, waits for the request or for the background
 * to go idle, then compares what was recorded and the lights. Node info sends also depend on the
 * shared pass context, which SetUp fills and some tests replace.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/background.h"
#include "platform/context.h"
#include "records/devops.h"
#include "records/nodeinfo.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/server_test.h"

namespace monitor::records {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::RawConnection;
using testing::RawServer;

class Senders : public testing::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // Node info sends depend on this shared context; 30 s leaves room for an ordinary exchange, so
    // a deadline is met just where a test sets its own.
    ctx.Set(platform::ContextWithTimeout(30s));
  }
  void SendNodeInfo(std::string address1, std::int64_t flag) {
    Update_NodeInfo({.ports = {"2222", "4001", "5001", ""},
                     .peer_id = "12D3KooWPeer",
                     .ip = "203.0.113.9",
                     .address1 = std::move(address1),
                     .address2 = "",
                     .router_ip = "203.0.113.9",
                     .Flag = flag});
  }
};

TEST_F(Senders, FacilityUpdateSendsTheRecordAsItWasAtTheCall) {
  DevOps record;
  record.LanIp = "192.168.1.20";
  record.CpuTemperatureList = {"45", "46"};
  record.HdiskTemperatureList = {"38", "39", "37", "36"};
  record.BoardTemperatureList = {"40", "41", "42", "43"};
  // Built before the record changes, so it holds the values the first call must send.
  const std::string want = FacilityBody("SN001", record);
  UpdateDevOps("SN001", record);
  record.LanIp = "changed";
  record.HdiskTemperatureList.clear();
  UpdateDevOps("SN001", record);

  ASSERT_TRUE(platform::WaitIdle(10s));
  auto sent = server_.RequestsTo("/api/v1/facility/update");
  ASSERT_EQ(sent.size(), 2u);
  // The two may arrive in either order.
  const bool first_is_original = sent[0].body == want;
  EXPECT_EQ(sent[first_is_original ? 0 : 1].body, want);
  EXPECT_EQ(sent[first_is_original ? 1 : 0].body, FacilityBody("SN001", record));
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].port, server_.device_port());
  EXPECT_TRUE(Dark());
}

TEST_F(Senders, NodeInfoUpdateSendsItsBodyWithinThePassContext) {
  SendNodeInfo("198.51.100.2", 0);
  // Waiting here before the second send fixes the order, so sent[0] and sent[1] can be checked by
  // index.
  ASSERT_TRUE(server_.WaitFor("/api/cloud/v1/up_node_info", 1, 10s));
  SendNodeInfo("", 0);  // no address and no port flag: an empty body, sent all the same
  ASSERT_TRUE(server_.WaitFor("/api/cloud/v1/up_node_info", 2, 10s));

  auto sent = server_.RequestsTo("/api/cloud/v1/up_node_info");
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].port, server_.node_port());
  EXPECT_EQ(
      sent[0].body,
      "{\n\t\"ssh_port\": \"2222\",\n\t\"swarm_port\":\"4001\",\n\t\"api_port\":\"5001\",\n\t\"router_ip\": "
      "\"203.0.113.9\",\n\t\"address\":[\n\t\t    "
      "\"198.51.100.2\"\n\t\t],\n\t\"peer_id\":\"12D3KooWPeer\"\n}");
  EXPECT_EQ(sent[1].body, "");
  EXPECT_EQ(sent[1].Header("Content-Length"), "0");
  ASSERT_TRUE(platform::WaitIdle(10s));
  EXPECT_TRUE(Dark());
}

TEST_F(Senders, NodeInfoUpdateWithoutAUsableContextSendsNothing) {
  struct Case {
    const char* name;
    platform::ContextPtr pass;
  };
  const Case cases[] = {
      {"before the first pass", nullptr},
      {"deadline already passed", platform::ContextWithTimeout(-1ms)},
  };
  for (const auto& c : cases) {
    testing::SavedAgentState each_case;
    // A null context and an expired one end alike: the lights come on and the server sees no
    // request.
    ctx.Set(c.pass);
    SendNodeInfo("198.51.100.2", 1);
    ASSERT_TRUE(platform::WaitIdle(10s)) << c.name;
    EXPECT_TRUE(Lit()) << c.name;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Senders, NodeInfoUpdateIsAbandonedAtThePassDeadline) {
  RawServer silent([](RawConnection& c) {
    c.ReadRequest();
    // Holds far past the 200 ms pass deadline, so lights seen within 4 s must come from that
    // deadline.
    c.Hold(10s);
  });
  settings.node_port = silent.port();
  ctx.Set(platform::ContextWithTimeout(200ms));
  SendNodeInfo("198.51.100.2", 0);
  // Well before the 5-second exchange deadline.
  EXPECT_TRUE(Eventually([&] { return Lit(); }, 4s));
  EXPECT_TRUE(platform::WaitIdle(10s));
}

}  // namespace
}  // namespace monitor::records
