/*
 * Drives the three queries to the management server (the devops record, the version check, the
 * node info) against canned, refused, cut and late replies. Each result is flattened to one line
 * of text by Show and compared whole, so a field that changes by mistake fails the case too.
 * Beside the result, the tests check what a query leaves behind: the shared record Resp, the
 * alarms posted in the background and the two LEDs. Settings, Resp and the lights are shared
 * state, so the order of calls inside a test matters, and alarms are read only after the
 * background work is idle.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/background.h"
#include "records/queries.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/fixtures.h"
#include "support/raw_server.h"
#include "support/server_test.h"

namespace monitor::records {
namespace {

using namespace std::chrono_literals;
using sim::Canned;
using testing::RawConnection;
using testing::RawServer;

const std::string kSerial = "SN001";
const std::string kPeer = "12D3KooWPeer";

// The whole alarm body as it must arrive, compared byte for byte with its tabs and key order; only
// the message differs between cases.
std::string UnmashAlarm(const std::string& message) {
  return "{\n\t\"alarm_name\":\"json unmash err\",\n\t\"alarm_message\":\"" + message +
         "\",\n\t\"alarm_quirement\":\"SN001\",\n\t\"alarm_type\":\"json erroe\",\n\t\"alarm_flag\":0\n}";
}

// An absent record prints "nothing", which keeps it apart from a present but empty one, "|||0".
std::string Show(const std::optional<Rspon>& r) {
  if (!r) return "nothing";
  return r->Datas.IPFS_ID + "|" + r->Datas.Hard_Ser_Num + "|" + r->Datas.Internet_Ip + "|" +
         std::to_string(r->Datas.Execute);
}
std::string Show(const VersionInfo& v) {
  return v.file_md5 + "|" + v.version + "|" + v.download_url + "|" + v.SoftType;
}
// The count comes first, then the addresses: {2, {a, b}} prints "2|a|b", and a failed query's -1
// with no address prints "-1".
std::string Show(const std::pair<std::int64_t, std::vector<std::string>>& r) {
  std::string out = std::to_string(r.first);
  for (const auto& a : r.second) out += "|" + a;
  return out;
}

// A port with nobody listening.
std::uint16_t RefusingPort() {
  // A real server is started only to learn a port, then stopped, so that a connection there is
  // refused at once and need not run into the deadline.
  RawServer probe([](RawConnection&) {});
  std::uint16_t port = probe.port();
  probe.Stop();
  return port;
}

class Queries : public testing::ServerTest {
 protected:
  // The alarm bodies that arrived, once every sender has finished.
  std::vector<std::string> Alarms() {
    EXPECT_TRUE(platform::WaitIdle(10s));
    return AlarmBodies();
  }
};

TEST_F(Queries, DevopsRepliesMergeIntoRespAcrossCalls) {
  struct Step {
    const char* reply;
    const char* want;  // what the call returns, which is what Resp then holds
    std::optional<std::string> alarm_message;
  };
  // The steps also cover keys in another letter case, which still match, and a body that isn't
  // JSON, which leaves the record as it was.
  const Step steps[] = {
      {R"({"datas":{"ipfs_id":"QmA","hard_ser_num":"HD1","internet_ip":"192.0.2.1","execute":1}})",
       "QmA|HD1|192.0.2.1|1", std::nullopt},
      {R"({"datas":{"execute":3}})", "QmA|HD1|192.0.2.1|3", std::nullopt},
      {"{}", "QmA|HD1|192.0.2.1|3", std::nullopt},
      {R"({"DATAS":{"IPFS_ID":"QmB","Internet_IP":"198.51.100.2"}})", "QmB|HD1|198.51.100.2|3", std::nullopt},
      // A quoted number: the alarm, and the other fields are still taken.
      {R"({"datas":{"execute":"1","hard_ser_num":"HD2"}})", "QmB|HD2|198.51.100.2|3",
       "cannot decode key \"datas.execute\": expected an integer, got a text"},
      {"<html>busy</html>", "QmB|HD2|198.51.100.2|3",
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: "
       "'<'"},
  };
  for (const auto& step : steps) {
    server_.ClearRequests();
    server_.SetDevopsInfo(Canned{200, step.reply, {}});
    std::optional<Rspon> got = GetQuiementInfo(kSerial);
    EXPECT_EQ(Show(got), step.want) << step.reply;
    EXPECT_EQ(Show(Resp.Get()), step.want) << step.reply;
    std::vector<std::string> want_alarms;
    if (step.alarm_message) want_alarms.push_back(UnmashAlarm(*step.alarm_message));
    EXPECT_EQ(Alarms(), want_alarms) << step.reply;
    auto asked = server_.RequestsTo("/api/v1/getDevopsInfo/");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].path, "/api/v1/getDevopsInfo/SN001");
  }
  // Replies that arrived but did not decode raise alarms, yet light nothing.
  EXPECT_TRUE(Dark());
}

TEST_F(Queries, StatusOtherThan200IsNothingWithoutAlarms) {
  // Seeded with an order of 1, so that taking the 3 from a refused reply's body would show in the
  // check of Resp at the end.
  Resp.Set(Rspon{Datas{"QmA", "HD1", "192.0.2.1", 1}});
  for (int status : {404, 500}) {
    server_.SetDevopsInfo(Canned{status, R"({"datas":{"execute":3}})", {}});
    EXPECT_EQ(Show(GetQuiementInfo(kSerial)), "nothing") << status;
    server_.SetVersion(Canned{status, R"({"code":200,"data":{"file_md5":"m","version":"v"}})", {}});
    EXPECT_EQ(Show(CheckVersion("velmor-device-os-img")), "|||") << status;
    server_.SetNodeInfo(Canned{status, R"({"data":{"address":["a"],"default_network_num":1}})", {}});
    // -1 means no usable answer; an answered query without a count gives 0 instead, as "{}" does
    // in NodeInfoQueryResults.
    EXPECT_EQ(Show(GetIpCount(kPeer)), "-1") << status;
  }
  EXPECT_EQ(Show(Resp.Get()), "QmA|HD1|192.0.2.1|1");
  EXPECT_TRUE(Alarms().empty());
  EXPECT_TRUE(Dark());
}

TEST_F(Queries, ServerDownLightsBothLedsButNotForTheNodeInfoQuery) {
  settings.device_port = RefusingPort();
  settings.node_port = RefusingPort();

  // Asked first, while the LEDs are still dark: after either of the other queries, Dark could no
  // longer tell that this one leaves them alone.
  EXPECT_EQ(Show(GetIpCount(kPeer)), "-1");
  EXPECT_TRUE(Dark());

  {
    // The scope ends before the devops query, so the second Lit proves that query's own lighting
    // and not what the version check left on.
    testing::SavedAgentState version_check;  // its lights put out after it
    EXPECT_EQ(Show(CheckVersion("velmor-device-os-img")), "|||");
    EXPECT_TRUE(Lit());
  }

  EXPECT_EQ(Show(GetQuiementInfo(kSerial)), "nothing");
  EXPECT_TRUE(Lit());
}

// A blank or a newline in the identifier stops the request before it is sent. Only the version
// check lights the LEDs for it, so it comes last, after both checks for dark.
TEST_F(Queries, RequestsThatCannotBeBuilt) {
  EXPECT_EQ(Show(GetIpCount("peer id")), "-1");
  EXPECT_TRUE(Dark());
  EXPECT_EQ(Show(GetQuiementInfo("SN 001")), "nothing");
  EXPECT_TRUE(Dark());
  EXPECT_EQ(Show(CheckVersion("soft\ntype")), "|||");
  EXPECT_TRUE(Lit());
  // Nothing reached the server, so the results above come from building the request and not from a
  // reply.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(Queries, ABodyCutByTheDeadline) {
  timing.dial = 1000ms;  // room for the alarm report on a loaded machine
  // The handler runs outside the test's thread, so both sides take this lock to touch alarms.
  std::mutex mutex;
  std::vector<std::string> alarms;
  // Every query's reply is cut; alarms are taken in full.
  RawServer trickle([&](RawConnection& c) {
    testing::WireRequest request = testing::SplitRequest(c.ReadRequest());
    if (request.request_line.starts_with("POST /api/v1/alarm_info ")) {
      {
        std::lock_guard lock(mutex);
        alarms.push_back(request.body);
      }
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
      return;
    }
    // Announces 200 bytes, sends far fewer and keeps the connection open for 5 s, longer than the
    // 1000 ms limit: the read ends by the deadline and not by a close.
    c.Send(
        "HTTP/1.1 200 OK\r\nContent-Length: 200\r\nConnection: "
        "close\r\n\r\n{\"datas\":{\"execute\":3,\"ipfs_id\":\"Qm");
    c.Hold(5s);
  });
  settings.device_port = trickle.port();
  settings.node_port = trickle.port();
  Resp.Set(Rspon{Datas{"QmA", "HD1", "192.0.2.1", 1}});

  // The reply arrived, so the query returns Resp; the partial body does not decode, so the alarm
  // carries the read error.
  EXPECT_EQ(Show(GetQuiementInfo(kSerial)), "QmA|HD1|192.0.2.1|1");
  EXPECT_EQ(Show(CheckVersion("velmor-device-os-img")), "|||");
  // 0 and not -1: the status 200 did arrive, only the body is missing.
  EXPECT_EQ(Show(GetIpCount(kPeer)), "0");
  // Must come before the lock: the handler needs the mutex to store an alarm, so waiting while
  // holding it would keep the sender from finishing.
  ASSERT_TRUE(platform::WaitIdle(10s));
  EXPECT_TRUE(Dark());
  std::lock_guard lock(mutex);
  // Three replies were cut but one alarm is expected: the version check and the node info query
  // report nothing.
  EXPECT_EQ(alarms,
            std::vector<std::string>{UnmashAlarm(
                "read reply body from 127.0.0.1:" + std::to_string(trickle.port()) + ": deadline exceeded")});
}

// Here not even the status arrives within 200 ms, as the reply is held for 1 s. Unlike a cut body,
// that counts as no answer: nothing is returned and the LEDs light.
TEST_F(Queries, AReplySlowerThanTheDeadlineIsATransportFailure) {
  timing.dial = 200ms;
  server_.SetDevopsInfo(Canned{200, R"({"datas":{"execute":3}})", 1s});
  EXPECT_EQ(Show(GetQuiementInfo(kSerial)), "nothing");
  EXPECT_TRUE(Lit());
  EXPECT_EQ(Resp.Get().Datas.Execute, 0);
}

TEST_F(Queries, VersionCheckResults) {
  struct Case {
    Canned reply;
    const char* want;  // file_md5|version|download_url|SoftType
  };
  // The code inside the body decides as well as the HTTP status. With 500, or with "200" as a
  // text, only file_md5 is filled; a body missing its last brace gives nothing, although its
  // version could be read.
  const Case cases[] = {
      {{200, R"({"code":200,"data":{"soft_type":"s","version":"v2","url":"Qmurl","file_md5":"m5"}})", {}},
       "m5|v2|Qmurl|s"},
      {{200, R"({"CODE":200,"DATA":{"SOFT_TYPE":"s","VERSION":"v2","URL":"Qmurl","FILE_MD5":"m5"}})", {}},
       "m5|v2|Qmurl|s"},
      {{200, R"({"code":500,"data":{"version":"v2","url":"Qmurl","file_md5":"m5"},"message":"no"})", {}},
       "m5|||"},
      {{200, R"({"code":"200","data":{"version":"v2","file_md5":"m5"}})", {}}, "m5|||"},
      {{200, R"({"code":200,"data":{"version":"v2"})", {}}, "|||"},
      {{200, R"({"code":200})", {}}, "|||"},
  };
  for (const auto& c : cases) {
    server_.SetVersion(c.reply);
    EXPECT_EQ(Show(CheckVersion("velmor-device-os-img-1")), c.want) << c.reply.body;
  }
  auto asked = server_.RequestsTo("/api/v1/check_version/");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].path, "/api/v1/check_version/velmor-device-os-img-1");
  EXPECT_TRUE(Alarms().empty());
  EXPECT_TRUE(Dark());
}

TEST_F(Queries, NodeInfoQueryResults) {
  struct Case {
    const char* reply;
    const char* want;
  };
  // The count is the server's own number, not the length of the address list: with "2" as a text
  // it stays 0 while the address is still taken.
  const Case cases[] = {
      {R"({"data":{"address":["192.0.2.1","198.51.100.2"],"default_network_num":2}})",
       "2|192.0.2.1|198.51.100.2"},
      {R"({"Data":{"Address":["192.0.2.1"],"DEFAULT_NETWORK_NUM":1}})", "1|192.0.2.1"},
      {"{}", "0"},
      {R"({"data":{"address":["192.0.2.1"],"default_network_num":"2"}})", "0|192.0.2.1"},
      {"not json", "0"},
  };
  for (const auto& c : cases) {
    server_.SetNodeInfo(Canned{200, c.reply, {}});
    EXPECT_EQ(Show(GetIpCount(kPeer)), c.want) << c.reply;
  }
  auto asked = server_.RequestsTo("/api/cloud/v1/getNodeInfo/");
  ASSERT_FALSE(asked.empty());
  // This query goes to the node port, unlike the other two, which use the device port.
  EXPECT_EQ(asked[0].port, server_.node_port());
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].path, "/api/cloud/v1/getNodeInfo/12D3KooWPeer");
  EXPECT_EQ(asked[0].body, "");
  // A reply that does not decode is silent here, where the devops query would post an alarm.
  EXPECT_TRUE(Alarms().empty());
  EXPECT_TRUE(Dark());
}

}  // namespace
}  // namespace monitor::records
