// What the sim-server prints and records for the bodies the agent sends: these lines are
// what a person reads in the demo, and the JSON records what scripts read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/server/request_log.h"
#include "wire/alarm.h"

namespace monitor::sim {
namespace {

// Every request made here is a POST to port 6012 with no headers, queries included; a case that
// needs headers assigns them to the returned value.
RecordedRequest Request(std::string path, std::string body) {
  RecordedRequest r;
  r.port = 6012;
  r.method = "POST";
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

// The facility update's common tail, with the figures a pass sends.
std::string FacilityTail(const std::string& force_execute, const std::string& ssh_port) {
  // The text begins with the value of force_execute, so the caller's text must end right after
  // that key's colon. Both arguments go in without quotes, as JSON numbers. The uneven tabs and
  // blanks belong to the body and must not show in the described line.
  return force_execute +
         ",\n\t\t\"system_version\": {\n\t\t\t\"current_version\":\"2.1.3\",\n\t\t\t\"backup_version\":\"" +
         "2.1.2\"\n\t\t},\n\t\t\t\"ssh_port\": " + ssh_port +
         ",\n\t\"execute_time\":\"\",\n\t\"device_ser_num\":\"K7M2203150001\",\n\t\t\"lan_ip\": "
         "\"192.168.1.23\",\n\n\t"
         "     \"internet_ip\": \"203.0.113.7\",\n\t\t\"system_load\": "
         "{\n\t\t\t\"five_minutes_system_load\":\"0.31\",\n\t"
         "\t\t\"ten_minutes_system_load\":\"0.25\",\n\t\t\t\"quarter_minutes_system_load\":\"0.20\"\n\t     "
         "\t},\t\n\t  "
         "   \t\"ipfs_memory\": "
         "{\n\t\t\t\t\"VmHWM\":\"61MB\",\n\t\t\t\t\"VmRSS\":\"58MB\"\n\t\t\t},\n\t\t\t\"ipfs_cpu\":  "
         "          {\n\t\t\t\t\"IPFSCpuOccRate\":\"1.5\"\n\t\t\t},\n\t\t\t\"memory\": "
         "{\n\t\t\t\t\"total\":3952,\n\t\t\t\t"
         "\"used\":1205,\n\t\t\t\t\"used2\":625,\n\t\t\t\t\"used_percent\":0\n\t\t\t},\n\t\t\t\"equipment_"
         "total_cap\": "
         "3664,\n\t\t\t\"equipment_used_cap\":  793,\n\t\t\t\"status\":0,\n\t\t\t\"updated_time\": "
         "\"2022-06-02 09:05:07\"\n}";
}

// The path chooses the kind of line, and for up_node_info the body chooses its form: one with
// router_ip and address reads "addresses", one with ip and flag reads "ports", and an empty one is
// named as such.
TEST(SimRequestLog, DescribesEachKindOfRequestByItsFigures) {
  // The lists hold quoted numbers with uneven blanks between them; the line shows them bare, as in
  // cpu=[45,46]. The text stops after the force_execute key so that FacilityTail completes the
  // object.
  const std::string k7m_head =
      "{\n\t\"cpu_temperature_list\":[\t\t    \"45\",\n\t\t    "
      "\"46\"],\n\t\"hdisk_temperature_list\":[\n\t\t    "
      "\"38\"],\n\t\"board_temperature_list\":[\n\t\t    \"41\",\n\t\t    \"42\",\n\t\t    \"40\",\t\n "
      "\"43\"],\n\t\t\t"
      "\"force_execute\": ";
  // %F and %S stand for the two values that differ between cases. Memory is given as
  // total/used/used2, but disk as used/total: 793/3664, the reverse of the body's order.
  const std::string figures =
      "serial=K7M2203150001 force_execute=%F version=2.1.3/2.1.2 ssh_port=%S lan=192.168.1.23 "
      "internet=203.0.113.7 "
      "load=0.31/0.25/0.20 memory=3952/1205/625MiB ipfs=61MB/58MB cpu=1.5 disk=793/3664GiB";
  // The text is taken by value, so figures keeps its placeholders for the next case. Both must be
  // present, since replace throws when find gives npos.
  auto with = [&](std::string text, const std::string& fe, const std::string& ssh) {
    text.replace(text.find("%F"), 2, fe);
    text.replace(text.find("%S"), 2, ssh);
    return text;
  };
  // The body is empty here, so the 185 in the expected line can only come from the Content-Length
  // header; the case before it has 185 real bytes and is worded differently.
  auto tactics_get = Request("/api/cloud/v1/customNodeTactics", "");
  tactics_get.headers = {{"Content-Length", "185"}, {"Content-Type", "application/json"}};
  struct Case {
    RecordedRequest request;
    std::string line;
  } cases[] = {
      {Request("/api/v1/alarm_info", wire::AlarmBody("cmd.Run() failed with \n: ", "exit status 1",
                                                     "K7M2203150001", "exit status 1")),
       "alarm  cmd.Run() failed with \\n:  | exit status 1 | exit status 1"},
      {Request("/api/v1/facility/update", "{\n\t\t\t\"force_execute\": " + FacilityTail("0", "0")),
       "facility update  " + with(figures, "0", "0") + " (no temperatures)"},
      {Request("/api/v1/facility/update", k7m_head + FacilityTail("1", "40222")),
       "facility update  " + with(figures, "1", "40222") + " temps cpu=[45,46] hdd=[38] board=[41,42,40,43]"},
      {Request(
           "/api/cloud/v1/up_node_info",
           "{\n\t\"ssh_port\": \"40222\",\n\t\"peer_id\": \"12D3KooWPeer\",\n\t\"ip\": \"203.0.113.7\",\n\t"
           "\"swarm_port\":\"40001\",\n\t\"api_port\":\"40501\",\n\t\"gateway_port\":\"\",\n\t\"flag\":1\n}"),
       "node info  ports ssh=40222 swarm=40001 api=40501 gateway= ip=203.0.113.7 peer=12D3KooWPeer"},
      {Request(
           "/api/cloud/v1/up_node_info",
           "{\n\t\"ssh_port\": "
           "\"40222\",\n\t\"swarm_port\":\"40001\",\n\t\"api_port\":\"40501\",\n\t\"router_ip\": "
           "\"203.0.113.7\",\n\t\"address\":[\n\t\t    \"203.0.113.7\",\n\t\t    \"203.0.113.7\"\n\t\t],\n\t"
           "\"peer_id\":\"12D3KooWPeer\"\n}"),
       "node info  addresses router_ip=203.0.113.7 address=[203.0.113.7,203.0.113.7] ssh=40222 swarm=40001 "
       "api=40501 peer=12D3KooWPeer"},
      {Request("/api/cloud/v1/up_node_info", ""), "node info  (empty body)"},
      {Request("/api/v1/getDevopsInfo/K7M2203150001", ""), "query devops-info K7M2203150001"},
      {Request("/api/v1/check_version/velmor-device-os-img-1", ""), "query version velmor-device-os-img-1"},
      {Request("/api/cloud/v1/getNodeInfo/12D3KooWPeer", ""), "query node-info 12D3KooWPeer"},
      {Request("/api/cloud/v1/customNodeTactics", std::string(185, 'x')), "query tactics (185-byte body)"},
      {tactics_get, "query tactics (Content-Length 185)"},
  };
  // Several cases share a path, so a failure is told apart by the two lines printed, not by the
  // path.
  for (const auto& c : cases) EXPECT_EQ(DescribeRequest(c.request), c.line) << c.request.path;
}

TEST(SimRequestLog, SummaryCountsKindsAndAlarmsAndShowsTheLastStatusWithALanAddress) {
  // Only the name varies, so alarms of the same name are equal and fall into one counted line.
  auto alarm = [](const char* name) {
    return Request("/api/v1/alarm_info", wire::AlarmBody(name, "m", "K7M2203150001", "t"));
  };
  // The comma before the closing brace makes this invalid JSON, so the figures must be found
  // without a strict parse. Keys left out come out empty in the status line.
  auto status = [](const std::string& lan, const std::string& used) {
    return Request("/api/v1/facility/update", "{\n\t\t\t\"force_execute\": 0,\n\t\t\"lan_ip\": \"" + lan +
                                                  "\",\n\t\t\t\t\"used\":" + used + ",\n}");
  };
  // The two equal alarms are not neighbours, so grouping cannot rely on adjacency. The later
  // update has an empty lan_ip: it is counted, but the status shown must be the earlier one, with
  // 1205 and not 7.
  std::vector<RecordedRequest> seen = {
      alarm("network_status_check"),  status("192.168.1.23", "1205"),
      alarm("ipfs ID error"),         Request("/api/v1/getDevopsInfo/K7M2203150001", ""),
      alarm("network_status_check"),  status("", "7"),
      Request("/api/v1/unknown", ""),
  };
  // Kinds with no requests are still listed, and the counts add up to the total: 3 + 2 + 1 + 1 =
  // 7. Absent figures keep their separators, as in memory=/1205/MiB.
  EXPECT_EQ(Summarize(seen),
            "server: 7 requests: 3 alarms, 2 facility updates, 0 node info updates, 1 devops-info queries, 0 "
            "version "
            "checks, 0 node-info queries, 0 tactics queries, 1 other\n"
            "  alarm x2  network_status_check | m | t\n"
            "  alarm x1  ipfs ID error | m | t\n"
            "  last status: serial= force_execute=0 version=/ ssh_port= lan=192.168.1.23 internet= load=// "
            "memory=/1205/MiB ipfs=/ cpu= disk=/GiB (no temperatures)\n");
}

TEST(SimRequestLog, RecordKeepsTheBodyBytesAndSurvivesBytesThatAreNotText) {
  // Newline, tab, quotes, backslashes and multi-byte UTF-8 all have to come back unchanged after
  // the record is parsed.
  auto request =
      Request("/api/v1/alarm_info", "{\n\t\"alarm_name\":\"得到外部地址失败：\",\"x\":\"a\\\"b\"}");
  request.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-cache"}};
  auto record = nlohmann::json::parse(RecordJson(request, "2022-06-02T09:05:07.000"));
  EXPECT_EQ(record["body"], request.body);
  // Headers are an array of pairs, which keeps their order; a plain nlohmann object would sort
  // them by name.
  EXPECT_EQ(record["headers"],
            nlohmann::json::parse(R"([["Content-Type","application/json"],["Cache-Control","no-cache"]])"));
  EXPECT_EQ(record["port"], 6012);
  EXPECT_EQ(record["path"], "/api/v1/alarm_info");

  // 0xFF and 0xFE occur in no valid UTF-8, and nlohmann's dump throws on such bytes by default.
  auto broken = Request("/api/v1/alarm_info", std::string("ab\xff\xfe", 4));
  // Each bad byte becomes its own U+FFFD, so four bytes grow to eight and the original two cannot
  // be read back from the record.
  EXPECT_EQ(nlohmann::json::parse(RecordJson(broken, "t"))["body"], "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace monitor::sim
