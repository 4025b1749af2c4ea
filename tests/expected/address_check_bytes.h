// The bytes of the address check as the server receives them: its four alarms and its node
// info update, for the simulated device's serial number and peer, with the port texts 2222,
// 4001 and 5001. Shared by the unit table of the verdict and the component test of the task.
#pragma once

#include <string>

namespace monitor::testing::address_check {

inline const std::string kSerial = "K7M2203150001";
inline const std::string kPeer = "12D3KooWJx5sV8uBnYhNw3tT6fVqkP4rW2oZcL9aD1eG7mQsH3yR";  // the sim node's
inline const std::string kA = "192.0.2.1", kB = "198.51.100.2", kC = "203.0.113.9";

inline std::string AlarmBody(const std::string& name, const std::string& message, const std::string& type) {
  return "{\n\t\"alarm_name\":\"" + name + "\",\n\t\"alarm_message\":\"" + message +
         "\",\n\t\"alarm_quirement\":\"" + kSerial + "\",\n\t\"alarm_type\":\"" + type +
         "\",\n\t\"alarm_flag\":0\n}";
}
inline const std::string kOnlyIp =
    AlarmBody("Internet 47 address changes (Only ip)",
              "The external 47 network address of the router changes", "Internet address changes");
inline const std::string k39 =
    AlarmBody("Internet 39 address changes", "The external 39 network address of the router changes",
              "Internet address changes");
inline const std::string k47 =
    AlarmBody("Internet 47 address changes", "The external 47 network address of the router changes",
              "Internet address changes");
inline const std::string kOnlyOne =
    AlarmBody("Internet  address only one", "The external  network address only one", "Internet address ");

// The node info body of an address update; empty without a first address (no update).
inline std::string AddressBody(const std::string& address1, const std::string& address2,
                               const std::string& router_ip) {
  if (address1.empty()) return "";
  std::string body =
      "{\n\t\"ssh_port\": \"2222\",\n\t\"swarm_port\":\"4001\",\n\t\"api_port\":\"5001\",\n\t\"router_ip\": "
      "\"" +
      router_ip + "\",\n\t\"address\":[\n\t\t    \"" + address1;
  if (!address2.empty()) body += "\",\n\t\t    \"" + address2;
  return body + "\"\n\t\t],\n\t\"peer_id\":\"" + kPeer + "\"\n}";
}

}  // namespace monitor::testing::address_check
