// sim-server: the simulated management server as a process, for the demo and for people
// trying the agent by hand. It answers every endpoint the agent uses, prints one line per
// request and can record every request as a JSON line.
//
//   sim-server [--address A] [--device-port N] [--node-port N] [--record FILE]
//              [--devops R] [--version R] [--node-info R] [--tactics R] [--quiet] [--summary]
//
// R, a reply body: JSON text when it starts with "{" or "[", otherwise a file holding it.
// SIGHUP reads the reply files again (so an order can be placed while the agent runs);
// SIGTERM and SIGINT stop the server, exit status 0; with --summary it first prints what it
// saw (requests by kind, alarms, the last status figures).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "sim/server/management_server.h"
#include "sim/server/request_log.h"

namespace {

using monitor::sim::Canned;
using monitor::sim::ManagementServer;

void Say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(1, out.data(), out.size());
}

std::string Clock(bool with_date) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, with_date ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  char out[48];
  std::snprintf(out, sizeof out, "%s.%03d", text, static_cast<int>(ms));
  return out;
}

bool IsInline(const std::string& value) {
  auto at = value.find_first_not_of(" \t\n");
  return at != std::string::npos && (value[at] == '{' || value[at] == '[');
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The four canned replies, each given inline or by a file that SIGHUP reads again.
struct ReplySource {
  const char* option;
  void (ManagementServer::*set)(Canned);
  std::string value;  // inline JSON or a path
  std::string default_body;
};

bool Load(ManagementServer& server, const ReplySource& source, bool reloading) {
  std::string body = source.default_body;
  if (!source.value.empty()) {
    if (IsInline(source.value)) {
      if (reloading) return true;
      body = source.value;
    } else if (auto text = ReadWhole(source.value)) {
      body = *text;
    } else {
      Say(std::string("sim-server: cannot read ") + source.option + " file " + source.value +
          (reloading ? "; keeping the reply it had" : ""));
      return false;
    }
  }
  (server.*source.set)(Canned{200, body, {}});
  return true;
}

int Usage() {
  std::fputs(
      "usage: sim-server [--address A] [--device-port N] [--node-port N] [--record FILE]\n"
      "                  [--devops R] [--version R] [--node-info R] [--tactics R] [--quiet] [--summary]\n"
      "R: a JSON reply body, or a file holding one (read again on SIGHUP)\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  int device_port = 6012, node_port = 6016;
  std::string record_path;
  bool quiet = false, summary = false;
  ReplySource sources[] = {
      {"--devops", &ManagementServer::SetDevopsInfo, "", R"({"datas":{"execute":0}})"},
      {"--version", &ManagementServer::SetVersion, "", R"({"code":404,"data":{},"message":"no image"})"},
      {"--node-info", &ManagementServer::SetNodeInfo, "",
       R"({"data":{"address":[],"default_network_num":1}})"},
      {"--tactics", &ManagementServer::SetTactics, "", R"({"data":[]})"},
  };

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--quiet" || arg == "--summary") {
      (arg == "--quiet" ? quiet : summary) = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return Usage(), 0;
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    bool known = true;
    try {
      if (arg == "--address")
        address = value;
      else if (arg == "--device-port")
        device_port = std::stoi(value);
      else if (arg == "--node-port")
        node_port = std::stoi(value);
      else if (arg == "--record")
        record_path = value;
      else {
        known = false;
        for (auto& source : sources)
          if (arg == source.option) source.value = value, known = true;
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "sim-server: %s needs a number, not %s\n", arg.c_str(), value.c_str());
      return 2;
    }
    if (!known) return Usage();
  }
  if (device_port < 0 || device_port > 65535 || node_port < 0 || node_port > 65535) return Usage();

  // The signals are taken by sigwait below; the server's threads inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int record_fd = -1;
  if (!record_path.empty()) {
    record_fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (record_fd < 0) {
      std::fprintf(stderr, "sim-server: cannot write %s: %s\n", record_path.c_str(), std::strerror(errno));
      return 1;
    }
  }

  ManagementServer server;
  for (const auto& source : sources)
    if (!Load(server, source, false)) return 1;
  std::mutex record_mutex;
  server.OnRequest([&](const monitor::sim::RecordedRequest& request) {
    if (record_fd >= 0) {
      std::string line = monitor::sim::RecordJson(request, Clock(true)) + "\n";
      std::lock_guard lock(record_mutex);
      (void)!::write(record_fd, line.data(), line.size());
    }
    if (!quiet) Say(Clock(false) + "  " + monitor::sim::DescribeRequest(request));
  });
  if (!server.Start(address, static_cast<std::uint16_t>(device_port),
                    static_cast<std::uint16_t>(node_port))) {
    std::fprintf(stderr,
                 "sim-server: cannot listen on %s (is another sim-server, demo or test using the port?)\n",
                 server.start_error().c_str());
    return 1;
  }
  Say("sim-server: listening on " + address + ", device port " + std::to_string(server.device_port()) +
      ", node port " + std::to_string(server.node_port()));

  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGHUP) {
      for (const auto& source : sources) Load(server, source, true);
      Say("sim-server: replies read again");
      continue;
    }
    Say(std::string("sim-server: stopping on ") + strsignal(signal) + ", " +
        std::to_string(server.Requests().size()) + " requests received");
    server.Stop();
    if (summary) {
      std::string text = monitor::sim::Summarize(server.Requests());
      (void)!::write(1, text.data(), text.size());
    }
    if (record_fd >= 0) ::close(record_fd);
    return 0;
  }
}
