#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/devops.h"
#include "records/nodeinfo.h"
#include "state/records.h"

namespace monitor {
namespace {

using records::FacilityBody;
using records::NodeInfo;
using records::NodeInfoBody;

DevOps Filled() {
  DevOps d;
  d.DeviceSerNum = "NOT-SENT";  // the body takes the serial number from the call
  d.ForceExecute = 1;
  d.SystemVersion = {"V2.1", "V2.0"};
  d.SshPort = -2222;
  d.ExecuteTime = "2022-06-02 09:05:07";
  d.LanIp = "192.168.1.20";
  d.InternetIp = "203.0.113.9";
  d.SystemLoad = {"0.15", "0.10", "0.05"};
  d.IPFSMemory = {"120MB", "100MB"};
  d.IpfsCpu.IPFSCpuOccRate = "1.5";
  d.Memory = {3876, 1200, 77, 2500};  // used_percent is always sent as 0
  d.EquipmentTotalCap = 915;
  d.EquipmentUsedCap = 12;
  d.UpdatedTime = "2022-06-02 09:05:07.5 +0800 CST m=+1.000000000";
  return d;
}

std::string Tail(const std::string& serial) {
  std::string tail =
      "1,\n\t\t\"system_version\": "
      "{\n\t\t\t\"current_version\":\"V2.1\",\n\t\t\t\"backup_version\":\"V2.0\"\n\t\t},"
      "\n\t\t\t\"ssh_port\": -2222,\n\t\"execute_time\":\"2022-06-02 09:05:07\",\n\t\"device_ser_num\":\"";
  tail.append(serial).append(
      "\",\n\t\t\"lan_ip\": \"192.168.1.20\",\n\n\t     \"internet_ip\": "
      "\"203.0.113.9\",\n\t\t\"system_load\": {"
      "\n\t\t\t\"five_minutes_system_load\":\"0.15\",\n\t\t\t\"ten_minutes_system_load\":\"0.10\","
      "\n\t\t\t\"quarter_minutes_system_load\":\"0.05\"\n\t     \t},\t\n\t     \t\"ipfs_memory\": {"
      "\n\t\t\t\t\"VmHWM\":\"120MB\",\n\t\t\t\t\"VmRSS\":\"100MB\"\n\t\t\t},\n\t\t\t\"ipfs_cpu\":            "
      "{"
      "\n\t\t\t\t\"IPFSCpuOccRate\":\"1.5\"\n\t\t\t},\n\t\t\t\"memory\": {\n\t\t\t\t\"total\":3876,"
      "\n\t\t\t\t\"used\":1200,\n\t\t\t\t\"used2\":2500,\n\t\t\t\t\"used_percent\":0\n\t\t\t},"
      "\n\t\t\t\"equipment_total_cap\": 915,\n\t\t\t\"equipment_used_cap\":  12,\n\t\t\t\"status\":0,"
      "\n\t\t\t\"updated_time\": \"2022-06-02 09:05:07.5 +0800 CST m=+1.000000000\"\n}");
  return tail;
}

// A head followed by the tail.
std::string Body(std::string head, const std::string& serial) {
  return head.append(Tail(serial));
}

TEST(FacilityBody, TemplatesByteForByte) {
  DevOps d = Filled();
  EXPECT_EQ(FacilityBody("SN001", d), Body("{\n\t\t\t\"force_execute\": ", "SN001"));

  // Entries beyond those the layout names are left out.
  d.CpuTemperatureList = {"45.1", "46.2", "47.3"};
  d.HdiskTemperatureList = {"38", "39"};
  d.BoardTemperatureList = {"40", "41", "42", "43", "44"};
  EXPECT_EQ(FacilityBody("K7M0001", d), Body("{\n\t\"cpu_temperature_list\":[\t\t    \"45.1\",\n\t\t    "
                                             "\"46.2\"],\n\t\"hdisk_temperature_list\":[\n"
                                             "\t\t    \"38\"],\n\t\"board_temperature_list\":[\n\t\t    "
                                             "\"40\",\n\t\t    \"41\",\n\t\t    \"42\",\t\n"
                                             " \"43\"],\n\t\t\t\"force_execute\": ",
                                             "K7M0001"));

  d.HdiskTemperatureList = {"38", "39", "37", "36", "35"};
  EXPECT_EQ(
      FacilityBody("SN001", d),
      Body("{\n\t\"cpu_temperature_list\":[\t\t    \"45.1\",\n\t\t    "
           "\"46.2\"],\n\t\"hdisk_temperature_list\":[\n"
           "\t\t    \"38\",\t\t    \"39\",\t\t    \"37\",\t\t    \"36\"],\n\t\"board_temperature_list\":[\n"
           "\t\t    \"40\",\n\t\t    \"41\",\n\t\t    \"42\",\t\n \"43\"],\n\t\t\t\"force_execute\": ",
           "SN001"));
}

TEST(FacilityBody, FixedTextCounts) {
  // Empty texts and zeros: the body is the fixed text, seven "0" and the serial number.
  DevOps d;
  EXPECT_EQ(FacilityBody("", d).size(), 629u + 7);
  d.CpuTemperatureList = {"", ""};
  d.HdiskTemperatureList = {"", "", "", ""};
  d.BoardTemperatureList = {"", "", "", ""};
  EXPECT_EQ(FacilityBody("K7M", d).size(), 779u + 7 + 3);
  EXPECT_EQ(FacilityBody("", d).size(), 806u + 7);
}

TEST(FacilityBody, TemplateChoice) {
  struct Choice {
    const char* serial;
    std::size_t cpu, hdisk, board;
    char want;
  };
  const Choice cases[] = {
      {"K7M0001", 2, 0, 4, 'A'},
      {"SN001", 2, 4, 0, 'A'},
      {"SN001", 0, 4, 4, 'A'},
      {"K7M0001", 2, 1, 4, 'B'},
      {"K7M", 2, 4, 4, 'B'},
      {"SN001", 2, 4, 4, 'C'},
      {"K7", 2, 4, 4, 'C'},
      {"k7m0001", 2, 4, 4, 'C'},
      // Too short for the layout: sent without temperatures.
      {"SN001", 2, 1, 4, 'A'},
      {"K7", 2, 1, 4, 'A'},
      {"K7M0001", 1, 1, 4, 'A'},
      {"K7M0001", 2, 1, 3, 'A'},
      {"SN001", 2, 3, 4, 'A'},
      {"SN001", 2, 4, 3, 'A'},
  };
  for (const auto& c : cases) {
    DevOps d;
    d.CpuTemperatureList.assign(c.cpu, "c");
    d.HdiskTemperatureList.assign(c.hdisk, "h");
    d.BoardTemperatureList.assign(c.board, "b");
    const std::string body = FacilityBody(c.serial, d);
    char got = body.starts_with("{\n\t\t\t\"force_execute\": ")          ? 'A'
               : body.find("[\n\t\t    \"h\"],") != std::string::npos    ? 'B'
               : body.find("\"h\",\t\t    \"h\"],") != std::string::npos ? 'C'
                                                                         : '?';
    EXPECT_EQ(got, c.want) << c.serial << " " << c.cpu << "/" << c.hdisk << "/" << c.board;
  }
}

TEST(NodeInfoBody, BodiesByteForByte) {
  NodeInfo ports{.ports = {"2222", "4001", "5001", ""},
                 .peer_id = "12D3KooWPeer",
                 .ip = "203.0.113.9",
                 .address1 = "198.51.100.2",
                 .address2 = "192.0.2.1",
                 .router_ip = "x",
                 .Flag = 1};
  EXPECT_EQ(NodeInfoBody(ports),
            "{\n\t\"ssh_port\": \"2222\",\n\t\"peer_id\": \"12D3KooWPeer\",\n\t\"ip\": "
            "\"203.0.113.9\",\n\t\"swarm_port\":"
            "\"4001\",\n\t\"api_port\":\"5001\",\n\t\"gateway_port\":\"\",\n\t\"flag\":1\n}");

  // The same node without the port flag: ip and gateway_port stay out of the address body.
  NodeInfo two = ports;
  two.ports.gateway_port = "8080";
  two.ip = "ignored";
  two.router_ip = "203.0.113.9";
  two.Flag = 0;
  EXPECT_EQ(
      NodeInfoBody(two),
      "{\n\t\"ssh_port\": \"2222\",\n\t\"swarm_port\":\"4001\",\n\t\"api_port\":\"5001\",\n\t\"router_ip\": "
      "\"203.0.113.9\",\n\t\"address\":[\n\t\t    \"198.51.100.2\",\n\t\t    "
      "\"192.0.2.1\"\n\t\t],\n\t\"peer_id\":"
      "\"12D3KooWPeer\"\n}");

  NodeInfo one = two;
  one.address2.clear();
  one.Flag = 2;  // anything but 1 asks for an address body
  EXPECT_EQ(
      NodeInfoBody(one),
      "{\n\t\"ssh_port\": \"2222\",\n\t\"swarm_port\":\"4001\",\n\t\"api_port\":\"5001\",\n\t\"router_ip\": "
      "\"203.0.113.9\",\n\t\"address\":[\n\t\t    "
      "\"198.51.100.2\"\n\t\t],\n\t\"peer_id\":\"12D3KooWPeer\"\n}");

  NodeInfo none = two;
  none.address1.clear();  // a second address alone does not make a body
  EXPECT_EQ(NodeInfoBody(none), "");
}

TEST(NodeInfoBody, FixedTextCounts) {
  EXPECT_EQ(NodeInfoBody(NodeInfo{.Flag = 1}).size(), 111u);
  EXPECT_EQ(NodeInfoBody(NodeInfo{.address1 = "a", .Flag = 0}).size(), 113u + 1);
  EXPECT_EQ(NodeInfoBody(NodeInfo{.address1 = "a", .address2 = "b", .Flag = 0}).size(), 123u + 2);
}

}  // namespace
}  // namespace monitor
