// The simulated world for end-to-end runs of the sim-configured agent (velmor-monitor-sim,
// built in every tree with its root in this tree's simroot): the management server in this
// process, the sim-router and the ipfs daemon stand-in as child processes, the agent as a
// child process with the sim's bin folder first in PATH.
//
// The agent's addresses are fixed (127.0.0.1, ports 6012, 6016, 61900, 5351), so every run
// takes a network namespace of its own: runs never meet each other, the demo or anything
// else on the machine's loopback. Without the right to make one the test is skipped.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/server/management_server.h"
#include "support/fixtures.h"
#include "support/loopback.h"
#include "support/process_list_lock.h"

extern char** environ;

namespace monitor::e2e {

using namespace std::chrono_literals;

inline const std::string kAgent = MONITOR_BINARY_DIR "/velmor-monitor-sim";
inline const std::string kRouter = MONITOR_BINARY_DIR "/sim/sim-router";
inline const std::string kSimRoot = MONITOR_BINARY_DIR "/simroot";
inline const std::string kTools = kSimRoot + "/opt/tool/";
inline const std::string kSerial = "K7M2203150001";  // the tools' default serial number
inline const std::string kPeerId = "12D3KooWJx5sV8uBnYhNw3tT6fVqkP4rW2oZcL9aD1eG7mQsH3yR";
inline const std::string kExternalIp = "198.51.100.1";

namespace detail {

inline bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace detail

// Moves this process into a fresh network namespace with loopback up: as root directly,
// otherwise inside a user namespace of its own. Empty on success, else the reason.
inline std::string EnterOwnNetwork() {
  static std::string outcome = [] {
    if (::unshare(CLONE_NEWNET) != 0) {
      uid_t uid = ::getuid();
      gid_t gid = ::getgid();
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("no network namespace (") + std::strerror(errno) + "): run as root";
      detail::WriteProcFile("/proc/self/setgroups", "deny");
      if (!detail::WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !detail::WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("cannot map the user namespace");
    }
    return testing::LoopbackUp() ? std::string() : std::string("cannot bring loopback up");
  }();
  return outcome;
}

// A child process with its standard output and standard error in files.
struct Child {
  pid_t pid = -1;
  std::optional<int> status;  // as waitpid gives it, once it ended

  bool Running() {
    if (pid < 0 || status) return false;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
    return !status;
  }
  // Waits for the end, for at most limit.
  bool WaitEnd(std::chrono::milliseconds limit) {
    return testing::Eventually([&] { return !Running(); }, limit);
  }
  void Signal(int number) {
    if (Running()) ::kill(pid, number);
  }
  // Ends it by its PID: SIGTERM, then SIGKILL after a grace period.
  void Stop(std::chrono::milliseconds grace = 3s) {
    Signal(SIGTERM);
    if (!WaitEnd(grace)) {
      Signal(SIGKILL);
      WaitEnd(5s);
    }
  }
};

// An empty err_file: the standard error is a pipe whose reader is gone before the child starts.
inline Child Spawn(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& out_file,
                   const std::string& err_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int closed_pipe[2] = {-1, -1};
  if (err_file.empty() && ::pipe2(closed_pipe, O_CLOEXEC) == 0) {
    ::close(closed_pipe[0]);
    posix_spawn_file_actions_adddup2(&actions, closed_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The child starts with no signal blocked and default dispositions, as under systemd.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& given : env)
      if (given.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0)
    child.pid = -1;
  if (closed_pipe[1] >= 0) ::close(closed_pipe[1]);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return child;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether text has the shape: in it "9" is one digit, "#" one or more digits, "%" one or
// more lower-case hexadecimal digits; every other character stands for itself. (Not
// std::regex: GCC 12 warns inside it under the sanitizers' optimisation.)
inline bool Shaped(std::string_view text, std::string_view shape) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto hex = [&](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
  std::size_t at = 0;
  for (char want : shape) {
    if (want == '#' || want == '%') {
      std::size_t start = at;
      while (at < text.size() && (want == '#' ? digit(text[at]) : hex(text[at]))) ++at;
      if (at == start) return false;
    } else if (want == '9') {
      if (at >= text.size() || !digit(text[at++])) return false;
    } else if (at >= text.size() || text[at++] != want) {
      return false;
    }
  }
  return at == text.size();
}

// How many lines of text have the shape (see Shaped).
inline std::size_t LinesShaped(const std::string& text, std::string_view shape) {
  std::size_t n = 0;
  for (const auto& line : Lines(text)) n += Shaped(line, shape) ? 1 : 0;
  return n;
}

inline bool Listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// One run of the agent in the simulated world. Everything it started is stopped by PID
// when it goes out of scope.
class SimWorld {
 public:
  testing::ProcessListLock process_list_lock;  // first in, last out: held while the daemon lives
  testing::TempDir dir;
  sim::ManagementServer server;
  Child router, daemon, agent;

  SimWorld() {
    std::filesystem::create_directories(dir / "device");
    server.SetDevopsInfo(DevopsReply(0));
    server.SetNodeInfo(
        {200, R"({"data":{"address":[")" + kExternalIp + R"("],"default_network_num":1}})", {}});
    server.SetTactics({200, R"({"data":[]})", {}});
    server.SetVersion({200, R"({"code":404,"data":{},"message":"no image"})", {}});
  }
  ~SimWorld() {
    agent.Stop(1s);
    daemon.Stop();
    router.Stop();
    server.Stop();
  }
  SimWorld(const SimWorld&) = delete;
  SimWorld& operator=(const SimWorld&) = delete;

  // The devops-info reply that matches the simulated device, with an order value.
  static sim::Canned DevopsReply(int execute) {
    return {200,
            R"({"datas":{"ipfs_id":")" + kPeerId + R"(","hard_ser_num":"WD-WCC4E5HF2NL7","internet_ip":")" +
                kExternalIp + R"(","execute":)" + std::to_string(execute) + "}}",
            {}};
  }

  // Why the world cannot be set up here (the test then skips), or empty.
  std::string Prepare(bool with_router = true) {
    for (const auto& file : {kAgent, kTools + "velmor-gpio-set.sh", kSimRoot + "/simbin/ipfs"})
      if (::access(file.c_str(), X_OK) != 0) return file + " is not built";
    if (with_router && ::access(kRouter.c_str(), X_OK) != 0) return kRouter + " is not built";
    if (auto why = EnterOwnNetwork(); !why.empty()) return why;
    if (!server.Start("127.0.0.1", 6012, 6016)) return "cannot listen on 6012 and 6016";
    daemon = Spawn(kSimRoot + "/simbin/ipfs", {"daemon"}, Env({}), dir / "daemon.out", dir / "daemon.err");
    if (with_router) {
      router = Spawn(kRouter,
                     {"--record", dir / "router.jsonl", "--external-ip", kExternalIp, "--http",
                      "127.0.0.1:61900", "--natpmp", "127.0.0.1:5351"},
                     Env({}), dir / "router.out", dir / "router.err");
      if (!testing::Eventually([] { return Listening(61900); }, 10s)) return "sim-router did not start";
    }
    return {};
  }

  // stderr_reader_gone: its standard error a pipe nobody reads from.
  void StartAgent(const std::vector<std::string>& extra_env = {}, bool stderr_reader_gone = false) {
    agent = Spawn(kAgent, {}, Env(extra_env), dir / "agent.out",
                  stderr_reader_gone ? std::string() : std::string(dir / "agent.err"));
  }

  std::vector<std::string> Env(std::vector<std::string> extra) const {
    const char* path = ::getenv("PATH");
    extra.push_back("PATH=" + kSimRoot + "/simbin:" + (path ? path : "/usr/bin:/bin"));
    extra.push_back("VELMOR_SIM_LOG=" + dir / "device");
    extra.push_back("VELMOR_SIM_DAEMON_SECONDS=600");
    return extra;
  }

  std::string Stdout() const { return testing::ReadFile(dir / "agent.out"); }
  std::string Stderr() const { return testing::ReadFile(dir / "agent.err"); }
  // The device's tool calls, one per line, in the order made.
  std::vector<std::string> Calls() const { return Lines(testing::ReadFile(dir / "device/calls.log")); }
  std::vector<std::string> CallsOf(const std::string& tool) const {
    std::vector<std::string> out;
    for (auto& line : Calls())
      if (line.compare(0, tool.size(), tool) == 0) out.push_back(line);
    return out;
  }
  std::vector<nlohmann::json> RouterRecords() const {
    std::vector<nlohmann::json> out;
    for (auto& line : Lines(testing::ReadFile(dir / "router.jsonl")))
      if (auto j = nlohmann::json::parse(line, nullptr, false); !j.is_discarded()) out.push_back(j);
    return out;
  }
  // Internal ports of the requests of these kinds, in order.
  std::vector<std::int64_t> RouterPorts(const std::vector<std::string>& actions) const {
    std::vector<std::int64_t> out;
    for (auto& r : RouterRecords())
      for (auto& a : actions)
        if (r.value("action", "") == a) out.push_back(r.value("internal_port", std::int64_t{0}));
    return out;
  }
  // The internal ports whose mappings were asked to be removed, in order. A UPnP deletion
  // names the external port only; it is traced back through the mappings made. A mapping the
  // agent was not granted is asked about first (GetSpecificPortMappingEntry) and deleted only
  // when the router's entry names the device: that read is the deletion when no DeletePortMapping
  // of its port follows. Reads before the last add are the port keeper's read-backs.
  std::vector<std::int64_t> DeletedPorts() const {
    auto records = RouterRecords();
    std::map<std::int64_t, std::int64_t> internal_of;  // external -> internal
    std::size_t last_add = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      auto action = records[i].value("action", "");
      if (action == "AddPortMapping" || action == "AddAnyPortMapping" || action == "Map") last_add = i + 1;
    }
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      auto action = r.value("action", "");
      auto internal = r.value("internal_port", std::int64_t{0});
      auto external = r.value("given_port", std::int64_t{0});
      if (external == 0) external = r.value("external_port", std::int64_t{0});
      auto traced = internal_of.count(external) ? internal_of[external] : external;
      if (action == "AddPortMapping" || action == "AddAnyPortMapping" || action == "Map")
        internal_of[external] = internal;
      if (action == "Unmap") out.push_back(internal);
      if (action == "DeletePortMapping") out.push_back(traced);
      if (action == "GetSpecificPortMappingEntry" && i >= last_add) {
        bool deleted_next = false;
        for (std::size_t j = i + 1; j < records.size(); ++j) {
          if (records[j].value("external_port", std::int64_t{0}) != external) continue;
          deleted_next = records[j].value("action", "") == "DeletePortMapping";
          break;
        }
        if (!deleted_next) out.push_back(traced);
      }
    }
    return out;
  }
};

}  // namespace monitor::e2e
