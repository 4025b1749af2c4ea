#include "agent/status_command.h"

#include <time.h>

#include <fstream>
#include <sstream>

#include "agent/lock.h"
#include "agent/status_file.h"

namespace monitor::agent {
namespace {

using nlohmann::json;

std::int64_t Int(const json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string Text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

const json& Part(const json& j, const char* key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

const json& List(const json& j, const char* key) {
  static const json empty = json::array();
  const json& part = Part(j, key);
  return part.is_array() ? part : empty;
}

// An outcome's fields (ok_at, failed_at, error, failing): its last try failed.
bool Failing(const json& outcome) {
  return Flag(outcome, "failing");
}

std::string Clock(status::Seconds at) {
  if (at == 0) return "never";
  const time_t t = static_cast<time_t>(at);
  tm local{};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

std::string Span(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min";
  if (seconds < 172800)
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
  return std::to_string(seconds / 86400) + " days";
}

std::string When(status::Seconds at, status::Seconds now) {
  if (at == 0) return "never";
  return Clock(at) + " (" + Span(now - at) + " ago)";
}

std::string Port(const json& mapping) {
  return std::to_string(Int(mapping, "internal"));
}

}  // namespace

std::vector<std::string> ProblemsOf(const json& doc) {
  std::vector<std::string> problems;
  const json& router = Part(doc, "router");
  const bool searched = Int(router, "searched_at") != 0;
  if (searched && Text(router, "gateway").empty()) {
    problems.push_back("no router found: " + Text(router, "search_error"));
  } else if (searched) {
    const json& external = Part(router, "external");
    if (Failing(external))
      problems.push_back("the router's external address unread: " + Text(external, "error"));
    for (const json& mapping : List(doc, "mappings")) {
      const json& pass = Part(mapping, "pass");
      if (!Flag(mapping, "held")) {
        std::string problem = "port " + Port(mapping) + " not mapped";
        if (Failing(pass)) problem += ": " + Text(pass, "error");
        problems.push_back(problem);
      } else if (!Text(mapping, "renewal_error").empty()) {
        problems.push_back("port " + Port(mapping) + " not renewed: " + Text(mapping, "renewal_error"));
      }
    }
    if (Flag(router, "double_nat"))
      problems.push_back("double NAT: the router's external address " + Text(router, "external_address") +
                         " is not public");
  }
  const json& pass = Part(doc, "pass");
  if (Flag(pass, "failed")) problems.push_back("last pass failed: " + Text(pass, "failure"));
  for (const json& endpoint : List(doc, "server"))
    if (Failing(endpoint))
      problems.push_back("server " + Text(endpoint, "endpoint") + ": " + Text(endpoint, "error"));
  for (const json& tool : List(doc, "tools"))
    if (Int(tool, "failed_in_a_row") > 0)
      problems.push_back(Text(tool, "tool") + " failed " + std::to_string(Int(tool, "failed_in_a_row")) +
                         " times in a row: " + Text(tool, "error"));
  return problems;
}

std::string StatusReport(const json& doc, std::int64_t pid, status::Seconds now) {
  std::ostringstream out;
  const auto problems = ProblemsOf(doc);
  if (pid == 0) {
    out << "velmor-monitor: not running";
    if (doc.is_object()) out << " (last seen " << When(Int(doc, "written_at"), now) << ")";
    out << "\n";
    if (!doc.is_object()) return out.str();
  } else if (problems.empty()) {
    out << "velmor-monitor: all well\n";
  } else {
    out << "velmor-monitor: degraded: " << problems.front() << "\n";
    for (std::size_t i = 1; i < problems.size(); ++i) out << "  also: " << problems[i] << "\n";
  }

  out << "agent:      "
      << (pid != 0 ? "running, PID " + std::to_string(pid) : "was PID " + std::to_string(Int(doc, "pid")))
      << ", started " << When(Int(doc, "started_at"), now) << ", " << Text(doc, "phase") << ", version "
      << Text(doc, "version") << "\n";

  const json& pass = Part(doc, "pass");
  out << "last pass:  ";
  if (Int(pass, "ended_at") == 0) {
    out << "none ended yet";
  } else {
    out << "#" << Int(pass, "count") << " ended " << When(Int(pass, "ended_at"), now) << ", took "
        << Int(pass, "took_ms") / 100 / 10.0 << " s, "
        << (Flag(pass, "failed") ? "failed: " + Text(pass, "failure") : std::string("ok"));
  }
  for (const json& streak : List(doc, "restart_rule"))
    out << "; " << Text(streak, "activity") << " failed " << Int(streak, "failed_in_a_row") << " of "
        << Int(streak, "limit") << " in a row";
  out << "\n";

  std::size_t ok = 0;
  status::Seconds last_ok = 0;
  std::ostringstream failing;
  for (const json& endpoint : List(doc, "server")) {
    if (Failing(endpoint)) {
      failing << "  " << Text(endpoint, "endpoint") << " failed " << When(Int(endpoint, "failed_at"), now)
              << ": " << Text(endpoint, "error") << " (last ok " << Clock(Int(endpoint, "ok_at")) << ")\n";
    } else {
      ++ok;
      last_ok = std::max(last_ok, Int(endpoint, "ok_at"));
    }
  }
  out << "server:     " << ok << " endpoints answering, last " << When(last_ok, now) << "\n" << failing.str();

  const json& router = Part(doc, "router");
  out << "router:     ";
  if (Int(router, "searched_at") == 0) {
    out << "not searched yet\n";
  } else if (Text(router, "gateway").empty()) {
    out << "none found " << When(Int(router, "searched_at"), now) << ": " << Text(router, "search_error")
        << "\n";
  } else {
    out << Text(router, "protocol") << " at " << Text(router, "address") << " (" << Text(router, "gateway")
        << "), external address "
        << (Text(router, "external_address").empty() ? std::string("unknown")
                                                     : Text(router, "external_address"))
        << (Flag(router, "double_nat") ? " (not public: double NAT)" : "") << "\n";
  }
  for (const json& mapping : List(doc, "mappings")) {
    out << "  TCP " << Port(mapping);
    if (Flag(mapping, "held")) {
      out << " -> " << Int(mapping, "external");
      if (Int(mapping, "lease_s") == 0) {
        out << ", permanent";
      } else if (Int(mapping, "lease_ends_at") <= now) {
        out << ", lease ran out";
      } else {
        out << ", lease " << Span(Int(mapping, "lease_ends_at") - now) << " left";
      }
      out << ", renewed " << When(Int(mapping, "renewed_at"), now);
      if (!Text(mapping, "renewal_error").empty())
        out << ", renewal failed: " << Text(mapping, "renewal_error");
    } else {
      out << " not mapped";
    }
    const json& tried = Part(mapping, "pass");
    if (Int(tried, "failed_at") != 0)
      out << "; last failure " << Clock(Int(tried, "failed_at")) << ": " << Text(tried, "error");
    out << "\n";
  }
  const json& pinhole = Part(router, "pinhole");
  out << "  IPv6 TCP 4001: ";
  if (!Text(pinhole, "client").empty()) {
    out << "open to " << Text(pinhole, "client") << ", lease " << Span(Int(pinhole, "lease_ends_at") - now)
        << " left";
  } else if (!Text(pinhole, "error").empty()) {
    out << Text(pinhole, "error");
  } else {
    out << (Flag(pinhole, "offered") ? "not open (no global IPv6 address)"
                                     : "no pinhole (the router offers none)");
  }
  out << "\n";

  const json& allow = Part(doc, "allow_list");
  const json& entries = List(allow, "entries");
  out << "allow-list: " << entries.size() << " entries, updated " << When(Int(allow, "updated_at"), now);
  for (std::size_t i = 0; i < entries.size() && i < 6; ++i)
    out << (i == 0 ? ": " : " ") << entries[i].get<std::string>();
  if (entries.size() > 6) out << " ...";
  out << "\n";

  const json& leds = Part(doc, "leds");
  out << "LEDs:      ";
  for (const char* which : {"system", "network"}) {
    const json& led = Part(leds, which);
    out << " " << which << " " << (Flag(led, "alarm_requested") ? "alarm" : "normal") << ", ";
    if (Failing(led)) {
      out << "its command failed: " << Text(led, "error");
    } else {
      out << (Int(led, "ok_at") != 0 ? "commanded" : "not commanded yet");
    }
    out << (which[0] == 's' ? ";" : "\n");
  }

  std::size_t tools_ok = 0;
  std::ostringstream tools;
  for (const json& tool : List(doc, "tools")) {
    if (Int(tool, "failed_at") == 0) {
      ++tools_ok;
      continue;
    }
    tools << "  " << Text(tool, "tool") << ": ";
    if (Int(tool, "failed_in_a_row") > 0) {
      tools << "failed " << Int(tool, "failed_in_a_row") << " times in a row, last ";
    } else {
      tools << "ok again, last failed ";
    }
    tools << When(Int(tool, "failed_at"), now) << ": " << Text(tool, "error") << "\n";
  }
  out << "tools:      " << tools_ok << (tools.str().empty() ? "" : " others") << " without a failure\n"
      << tools.str();
  return out.str();
}

int RunStatusCommand(bool as_json, std::ostream& out, std::ostream& err) {
  const LockProbe lock = ProbeAgentLock(LockPath());
  json doc;
  {
    std::ifstream file(StatusPath());
    if (file) {
      std::stringstream text;
      text << file.rdbuf();
      doc = json::parse(text.str(), nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        err << "velmor-monitor: " << StatusPath() << " is not a status file\n";
        doc = json();
      }
    }
  }
  // A file left by an agent before the one that holds the lock now says nothing of this one.
  if (lock.held && doc.is_object() && Int(doc, "pid") != lock.pid) doc = json();
  const status::Seconds now = status::Now();
  const auto problems = lock.held ? ProblemsOf(doc) : std::vector<std::string>{};
  const int verdict = !lock.held ? kStatusNotRunning : problems.empty() ? kStatusWell : kStatusDegraded;
  if (as_json) {
    json report = doc.is_object() ? doc : json::object();
    report["running"] = lock.held;
    report["running_pid"] = lock.held ? json(lock.pid) : json(nullptr);
    report["state"] = verdict == kStatusWell       ? "well"
                      : verdict == kStatusDegraded ? "degraded"
                                                   : "not running";
    report["problems"] = problems;
    report["now"] = now;
    if (auto mappings = report.find("mappings"); mappings != report.end() && mappings->is_array())
      for (json& mapping : *mappings)
        if (Int(mapping, "lease_ends_at") != 0)
          mapping["lease_left_s"] = std::max<std::int64_t>(0, Int(mapping, "lease_ends_at") - now);
    out << report.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    return verdict;
  }
  if (lock.held && !doc.is_object()) {
    out << "velmor-monitor: running, PID " << lock.pid << ", no status written yet\n";
    return verdict;
  }
  out << StatusReport(doc, lock.held ? lock.pid : 0, now);
  return verdict;
}

}  // namespace monitor::agent
