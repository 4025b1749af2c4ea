#include "agent/status_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nat/address.h"
#include "nat/nat.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/text.h"
#include "state/ports.h"
#include "state/settings.h"
#include "state/state.h"

namespace monitor::agent {
namespace {

constexpr const char* kCannotWriteHead = "velmor-monitor: cannot write the status file ";

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

json OutcomeFields(const status::Outcome& outcome) {
  json out = {{"ok_at", outcome.ok_at},
              {"failed_at", outcome.failed_at},
              {"error", nullptr},
              {"failing", outcome.failing}};
  if (outcome.failed_at != 0) out["error"] = outcome.error;
  return out;
}

json Optional(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// "UPnP http://192.168.1.1:5000/ctl" or "NAT-PMP 192.168.1.1": the protocol and the address.
std::pair<std::string, std::string> ProtocolAndAddress(const std::string& gateway) {
  const auto space = gateway.find(' ');
  if (space == std::string::npos) return {gateway, ""};
  std::string protocol = gateway.substr(0, space), where = gateway.substr(space + 1);
  if (auto scheme = where.find("://"); scheme != std::string::npos) {
    where = where.substr(scheme + 3);
    where = where.substr(0, where.find('/'));
    if (!where.empty() && where[0] == '[') {
      where = where.substr(1, where.find(']') - 1);
    } else if (auto colon = where.rfind(':'); colon != std::string::npos) {
      where = where.substr(0, colon);
    }
  }
  return {protocol, where};
}

status::Seconds WallOf(SteadyClock::time_point t, SteadyClock::time_point steady_now, status::Seconds now) {
  return now + std::chrono::duration_cast<std::chrono::seconds>(t - steady_now).count();
}

json Mappings(const status::Record& record, const std::optional<nat::Snapshot>& router,
              SteadyClock::time_point steady_now, status::Seconds now) {
  json out = json::array();
  for (std::size_t row : kMappingPlan) {
    const AgentPort& port = kAgentPorts[row];
    json mapping = {{"protocol", kPortProtocol}, {"internal", port.number},
                    {"what", port.what},         {"held", false},
                    {"external", nullptr},       {"lease_s", nullptr},
                    {"lease_ends_at", nullptr},  {"renewed_at", nullptr},
                    {"renewal_error", nullptr}};
    if (auto tried = record.ports.find(port.number); tried != record.ports.end()) {
      mapping["pass"] = OutcomeFields(tried->second.outcome);
      if (tried->second.external != 0) mapping["external"] = tried->second.external;
    } else {
      mapping["pass"] = OutcomeFields({});
    }
    if (router) {
      for (const nat::HeldMapping& held : router->mappings) {
        if (held.protocol != kPortProtocol || held.internal != port.number) continue;
        const status::Seconds granted = WallOf(held.granted, steady_now, now);
        mapping["held"] = true;
        mapping["external"] = held.external;
        mapping["lease_s"] = held.lease.count();
        if (held.lease.count() > 0) mapping["lease_ends_at"] = granted + held.lease.count();
        mapping["renewed_at"] = granted;
        mapping["renewal_error"] = Optional(held.failure);
      }
    }
    out.push_back(std::move(mapping));
  }
  return out;
}

json Router(const status::Record& record, const std::optional<nat::Snapshot>& router,
            SteadyClock::time_point steady_now, status::Seconds now) {
  const status::Router& told = record.router;
  const std::string gateway = router ? router->gateway : told.gateway;
  const auto [protocol, address] = ProtocolAndAddress(gateway);
  std::string external = told.external_address;
  if (router && router->external) external = *router->external;
  json out = {{"searched_at", told.searched_at},
              {"gateway", gateway.empty() ? json(nullptr) : json(gateway)},
              {"protocol", protocol.empty() ? json(nullptr) : json(protocol)},
              {"address", address.empty() ? json(nullptr) : json(address)},
              {"search_error", told.search_error.empty() ? json(nullptr) : json(told.search_error)},
              {"external_address", external.empty() ? json(nullptr) : json(external)},
              {"external", OutcomeFields(told.external)},
              {"double_nat", !external.empty() && nat::ReachOf(external) == nat::Reach::kBehindNat}};
  json pinhole = {{"offered", false},
                  {"client", nullptr},
                  {"lease_ends_at", nullptr},
                  {"renewed_at", nullptr},
                  {"error", nullptr}};
  if (router) {
    const nat::HeldPinhole& held = router->pinhole;
    pinhole["offered"] = held.offered;
    if (held.client) {
      const status::Seconds granted = WallOf(held.granted, steady_now, now);
      pinhole["client"] = *held.client;
      pinhole["renewed_at"] = granted;
      pinhole["lease_ends_at"] = granted + held.lease.count();
    }
    pinhole["error"] = Optional(held.failure);
  }
  out["pinhole"] = std::move(pinhole);
  return out;
}

json Led(const status::Led& led, std::int64_t request) {
  json out = OutcomeFields(led.command);
  out["alarm_requested"] = request != 0;
  out["state"] = led.state < 0 ? json(nullptr) : json(led.state);
  return out;
}

}  // namespace

std::string LockPath() {
  return settings.run_dir + "/lock";
}

std::string StatusPath() {
  return settings.run_dir + "/status";
}

json StatusDocument(const status::Record& record, const std::optional<nat::Snapshot>& router,
                    LedRequests leds, SteadyClock::time_point steady_now, status::Seconds now) {
  json doc;
  doc["version"] = settings.version;
  doc["pid"] = record.pid;
  doc["started_at"] = record.started_at;
  doc["phase"] = record.phase;
  doc["written_at"] = now;
  doc["pass"] = {{"count", record.pass.count},
                 {"started_at", record.pass.started_at},
                 {"ended_at", record.pass.ended_at},
                 {"took_ms", record.pass.took_ms},
                 {"failed", record.pass.failure.has_value()},
                 {"failure", Optional(record.pass.failure)}};
  json streaks = json::array();
  for (const auto& [activity, streak] : record.streaks)
    streaks.push_back(
        {{"activity", activity}, {"failed_in_a_row", streak.in_a_row}, {"limit", streak.limit}});
  doc["restart_rule"] = std::move(streaks);
  json server = json::array();
  for (const auto& [endpoint, outcome] : record.server) {
    json one = OutcomeFields(outcome);
    one["endpoint"] = endpoint;
    server.push_back(std::move(one));
  }
  doc["server"] = std::move(server);
  doc["router"] = Router(record, router, steady_now, now);
  doc["mappings"] = Mappings(record, router, steady_now, now);
  doc["allow_list"] = {{"entries", record.allow_list}, {"updated_at", record.allow_list_at}};
  doc["leds"] = {{"system", Led(record.system_led, leds.system)},
                 {"network", Led(record.network_led, leds.network)}};
  json tools = json::array();
  for (const auto& [name, tool] : record.tools) {
    json one = OutcomeFields(tool.outcome);
    one["tool"] = name;
    one["failed_in_a_row"] = tool.failed_in_a_row;
    tools.push_back(std::move(one));
  }
  doc["tools"] = std::move(tools);
  return doc;
}

platform::Result<> WriteStatusFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {std::strerror(errno)};
  // Readable by every user whatever the umask: status works for any of them. (A file system
  // that keeps no modes refuses; the file is still written.)
  static_cast<void>(::fchmod(fd, 0644));
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  if (::close(fd) != 0 && ok) return {std::strerror(errno)};
  if (!ok) {
    ::unlink(temporary.c_str());
    return {std::strerror(saved)};
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failed = errno;
    ::unlink(temporary.c_str());
    return {std::strerror(failed)};
  }
  return {};
}

void StartStatusWriter() {
  platform::Go([] {
    std::optional<std::uint64_t> generation;
    std::optional<nat::Snapshot> router;
    LedRequests leds;
    bool told = false;
    for (;;) {
      const status::Record record = status::Read();
      std::optional<nat::Snapshot> router_now;
      if (auto gateway = Nats.Get()) router_now = nat::TakeSnapshot(*gateway);
      const LedRequests leds_now{Chang_Red.load(), Chang_green_net.load()};
      if (generation != record.generation || router != router_now || leds != leds_now) {
        const std::string text =
            StatusDocument(record, router_now, leds_now, SteadyClock::now(), status::Now())
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n";
        const std::string path = StatusPath();
        if (auto written = WriteStatusFile(path, text); written.ok()) {
          generation = record.generation;
          router = std::move(router_now);
          leds = leds_now;
          told = false;
        } else if (!told) {
          platform::log::Err(kCannotWriteHead + path + ": " + *written.error + "\n");
          told = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
}

}  // namespace monitor::agent
