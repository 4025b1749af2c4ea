#include "sim/server/request_log.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

namespace monitor::sim {
namespace {

std::size_t FindKey(std::string_view body, std::string_view key) {
  std::string quoted(1, '"');
  quoted.append(key).append("\":");
  auto at = body.find(quoted);
  return at == std::string_view::npos ? at : at + quoted.size();
}

std::size_t SkipBlanks(std::string_view body, std::size_t at) {
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n')) ++at;
  return at;
}

// Line ends and tabs inside values are shown as \n and \t, so a request stays one line.
std::string Visible(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

std::string Tail(std::string_view path, std::string_view prefix) {
  return Visible(path.substr(std::min(prefix.size(), path.size())));
}

std::string Alarm(std::string_view body) {
  return "alarm  " + Visible(BodyField(body, "alarm_name")) + " | " +
         Visible(BodyField(body, "alarm_message")) + " | " + Visible(BodyField(body, "alarm_type"));
}

std::string Facility(std::string_view body) {
  auto f = [&](std::string_view key) { return Visible(BodyField(body, key)); };
  std::string line = "facility update  serial=" + f("device_ser_num") +
                     " force_execute=" + f("force_execute") + " version=" + f("current_version") + "/" +
                     f("backup_version") + " ssh_port=" + f("ssh_port") + " lan=" + f("lan_ip") +
                     " internet=" + f("internet_ip") + " load=" + f("five_minutes_system_load") + "/" +
                     f("ten_minutes_system_load") + "/" + f("quarter_minutes_system_load") +
                     " memory=" + f("total") + "/" + f("used") + "/" + f("used2") + "MiB ipfs=" + f("VmHWM") +
                     "/" + f("VmRSS") + " cpu=" + f("IPFSCpuOccRate") + " disk=" + f("equipment_used_cap") +
                     "/" + f("equipment_total_cap") + "GiB";
  if (FindKey(body, "cpu_temperature_list") != std::string_view::npos)
    line += " temps cpu=" + BodyList(body, "cpu_temperature_list") +
            " hdd=" + BodyList(body, "hdisk_temperature_list") +
            " board=" + BodyList(body, "board_temperature_list");
  else
    line += " (no temperatures)";
  return line;
}

std::string NodeInfo(std::string_view body) {
  if (body.empty()) return "node info  (empty body)";
  auto f = [&](std::string_view key) { return Visible(BodyField(body, key)); };
  std::string ports = "ssh=" + f("ssh_port") + " swarm=" + f("swarm_port") + " api=" + f("api_port");
  if (FindKey(body, "flag") != std::string_view::npos)
    return "node info  ports " + ports + " gateway=" + f("gateway_port") + " ip=" + f("ip") +
           " peer=" + f("peer_id");
  return "node info  addresses router_ip=" + f("router_ip") + " address=" + BodyList(body, "address") + " " +
         ports + " peer=" + f("peer_id");
}

}  // namespace

std::string BodyField(std::string_view body, std::string_view key) {
  auto at = FindKey(body, key);
  if (at == std::string_view::npos) return {};
  at = SkipBlanks(body, at);
  if (at < body.size() && body[at] == '"') {
    auto end = body.find('"', at + 1);
    return std::string(body.substr(at + 1, end == std::string_view::npos ? end : end - at - 1));
  }
  auto end = body.find_first_of(",\n}", at);
  return std::string(body.substr(at, end == std::string_view::npos ? end : end - at));
}

std::string BodyList(std::string_view body, std::string_view key) {
  auto at = FindKey(body, key);
  if (at == std::string_view::npos) return {};
  at = SkipBlanks(body, at);
  auto end = body.find(']', at);
  if (at >= body.size() || body[at] != '[' || end == std::string_view::npos) return {};
  std::string out = "[";
  for (auto q = body.find('"', at); q != std::string_view::npos && q < end;) {
    auto close = body.find('"', q + 1);
    if (close == std::string_view::npos || close > end) break;
    if (out.size() > 1) out += ",";
    out += Visible(body.substr(q + 1, close - q - 1));
    q = body.find('"', close + 1);
  }
  return out + "]";
}

std::string DescribeRequest(const RecordedRequest& r) {
  const std::string_view path = r.path;
  if (path == "/api/v1/alarm_info") return Alarm(r.body);
  if (path == "/api/v1/facility/update") return Facility(r.body);
  if (path == "/api/cloud/v1/up_node_info") return NodeInfo(r.body);
  if (path.starts_with("/api/v1/getDevopsInfo/"))
    return "query devops-info " + Tail(path, "/api/v1/getDevopsInfo/");
  if (path.starts_with("/api/v1/check_version/"))
    return "query version " + Tail(path, "/api/v1/check_version/");
  if (path.starts_with("/api/cloud/v1/getNodeInfo/"))
    return "query node-info " + Tail(path, "/api/cloud/v1/getNodeInfo/");
  if (path == "/api/cloud/v1/customNodeTactics") {
    // The HTTP library does not read the body of a GET, so only its announced length shows.
    if (!r.body.empty()) return "query tactics (" + std::to_string(r.body.size()) + "-byte body)";
    auto length = r.Header("Content-Length");
    return length.empty() ? "query tactics" : "query tactics (Content-Length " + Visible(length) + ")";
  }
  return r.method + " " + Visible(path);
}

std::string Summarize(const std::vector<RecordedRequest>& requests) {
  // Kinds in the order a pass meets them; the words are those of DescribeRequest.
  const std::pair<std::string_view, std::string_view> kinds[] = {
      {"alarm", "alarms"},
      {"facility update", "facility updates"},
      {"node info", "node info updates"},
      {"query devops-info", "devops-info queries"},
      {"query version", "version checks"},
      {"query node-info", "node-info queries"},
      {"query tactics", "tactics queries"},
  };
  std::map<std::string_view, int> by_kind;
  std::vector<std::pair<std::string, int>> alarms;  // in order of first arrival
  std::string last_status;
  int other = 0;
  for (const auto& request : requests) {
    std::string line = DescribeRequest(request);
    bool known = false;
    for (const auto& [kind, words] : kinds)
      if (line.starts_with(std::string(kind) + " ")) ++by_kind[kind], known = true;
    if (!known) ++other;
    if (request.path == "/api/v1/alarm_info") {
      std::string name = line.substr(7);
      auto same = std::find_if(alarms.begin(), alarms.end(), [&](const auto& a) { return a.first == name; });
      if (same == alarms.end())
        alarms.emplace_back(name, 1);
      else
        ++same->second;
    }
    if (request.path == "/api/v1/facility/update" && !BodyField(request.body, "lan_ip").empty())
      last_status = line;
  }
  std::string out = "server: " + std::to_string(requests.size()) + " requests:";
  const char* comma = " ";
  for (const auto& [kind, words] : kinds) {
    out += comma + std::to_string(by_kind[kind]) + " " + std::string(words);
    comma = ", ";
  }
  if (other > 0) out += comma + std::to_string(other) + " other";
  out += "\n";
  for (const auto& [name, count] : alarms) out += "  alarm x" + std::to_string(count) + "  " + name + "\n";
  out += "  last status: " + (last_status.empty() ? std::string("none") : last_status.substr(17)) + "\n";
  return out;
}

std::string RecordJson(const RecordedRequest& r, std::string_view time) {
  nlohmann::ordered_json record;
  record["time"] = time;
  record["port"] = r.port;
  record["method"] = r.method;
  record["path"] = r.path;
  record["headers"] = nlohmann::ordered_json::array();
  for (const auto& [name, value] : r.headers) record["headers"].push_back({name, value});
  record["body"] = r.body;
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace monitor::sim
