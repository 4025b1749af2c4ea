// Resident memory under hostile replies and outputs. Each case runs in a child process of its
// own against a management server in another: the child's steady size after ordinary
// exchanges, its peak (VmHWM, reset before the case) while the case runs, and its size after
// the case once free memory is given back, as a supervision pass does at its end.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "reach/firewall.h"
#include "records/queries.h"
#include "runner/runner.h"
#include "sim/server/management_server.h"
#include "state/settings.h"

namespace {

using monitor::sim::Canned;

long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Just under the 4 MiB body limit.
constexpr std::size_t kBody = (4u << 20) - 64;

std::string NestedArrays() {
  const std::size_t depth = (kBody - 32) / 2;
  return "{\"datas\":{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}}";
}
std::string Repeated(const std::string& head, const std::string& entry, const std::string& tail) {
  std::string out = head;
  while (out.size() + entry.size() + 1 + tail.size() < kBody)
    out += (out.size() > head.size() ? "," : "") + entry;
  return out + tail;
}

struct Case {
  const char* name;
  std::function<void(monitor::sim::ManagementServer&)> arrange;  // in the parent
  std::function<void()> run;                                     // in the child
};

void AllAtOnce(int n, const std::function<void()>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn);
  for (auto& t : threads) t.join();
}

int Child(const Case& c, std::uint16_t device_port, std::uint16_t node_port) {
  using namespace monitor;
  platform::memory::KeepLargeBlocksApart();
  settings.server_address = "127.0.0.1";
  settings.device_port = device_port;
  settings.node_port = node_port;
  settings.root = "/nonexistent";  // the allow-list scripts fail to start, quickly
  timing.dial = std::chrono::seconds(20);
  timing.tactics_limit = std::chrono::seconds(20);

  // Warm, as an agent is after its first passes: ordinary exchanges and commands on threads of
  // their own (libraries loaded, thread stacks and heaps made).
  AllAtOnce(4, [] {
    records::CheckVersion("x");
    runner::RunShell("echo 1", runner::Capture::Out);
  });
  platform::memory::ReturnFreeMemory();
  const long steady = StatusKiB("VmRSS");
  ResetPeak();
  c.run();
  const long peak = StatusKiB("VmHWM");
  platform::memory::ReturnFreeMemory();
  const long after = StatusKiB("VmRSS");
  std::printf("%-52s steady %6ld KiB  peak %6ld KiB  after %6ld KiB\n", c.name, steady, peak, after);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The server runs in a process of its own, so that the hostile texts it holds are no part of
// the measured process.
pid_t StartServer(const Case& c, std::uint16_t ports[2]) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    monitor::sim::ManagementServer server;
    c.arrange(server);
    if (!server.Start()) _exit(1);
    std::uint16_t mine[2] = {server.device_port(), server.node_port()};
    if (write(ready[1], mine, sizeof mine) != sizeof mine) _exit(1);
    for (;;) pause();  // until the bench ends it
  }
  close(ready[1]);
  if (pid < 0 || read(ready[0], ports, 2 * sizeof ports[0]) != 2 * sizeof ports[0]) return -1;
  close(ready[0]);
  return pid;
}

int main() {
  using namespace monitor;
  const std::vector<Case> cases = {
      {"devops reply: 4 MiB of nested arrays",
       [](sim::ManagementServer& s) {
         s.SetDevopsInfo(Canned{200, NestedArrays(), {}});
       },
       [] { records::GetQuiementInfo("SN1"); }},
      {"allow-list reply: 1.3 M {} entries",
       [](sim::ManagementServer& s) {
         s.SetTactics(Canned{200, Repeated("{\"data\":[", "{}", "]}"), {}});
       },
       [] { reach::IptablesAdd(); }},
      {"node-info reply: 1.4 M empty addresses",
       [](sim::ManagementServer& s) {
         s.SetNodeInfo(Canned{200, Repeated("{\"data\":{\"address\":[", "\"\"", "]}}"), {}});
       },
       [] { records::GetIpCount("peer"); }},
      {"4 concurrent decodes: nested arrays, addresses",
       [](sim::ManagementServer& s) {
         s.SetDevopsInfo(Canned{200, NestedArrays(), {}});
         s.SetNodeInfo(Canned{200, Repeated("{\"data\":{\"address\":[", "\"\"", "]}}"), {}});
       },
       [] {
         AllAtOnce(2, [] {
           std::thread a([] { records::GetQuiementInfo("SN1"); });
           records::GetIpCount("peer");
           a.join();
         });
       }},
      {"4 overlapping captures of 20 MiB each", [](sim::ManagementServer&) {},
       [] {
         AllAtOnce(4,
                   [] { runner::RunShell("yes 0123456789abcde | head -c 20971520", runner::Capture::Out); });
       }},
  };

  for (const auto& c : cases) {
    std::uint16_t ports[2] = {0, 0};
    pid_t server = StartServer(c, ports);
    if (server < 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(Child(c, ports[0], ports[1]));
    int status = 0;
    waitpid(pid, &status, 0);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
