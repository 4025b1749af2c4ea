// Resident memory of the agent's own code paths: a child process that links only the agent's
// code runs 60 server requests, 20 queries and 20 device commands against a management
// server in its parent, and reports its VmRSS and VmHWM. Footprint is this agent's first
// performance figure; run it after changes to the HTTP, JSON or runner layers.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "agent/settings.h"
#include "probes/runner.h"
#include "server/alarm.h"
#include "server/queries.h"
#include "server/request.h"
#include "sim/server/management_server.h"

namespace {

long StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

int Child(int ports_fd) {
  using namespace monitor;
  std::uint16_t ports[2] = {0, 0};
  if (read(ports_fd, ports, sizeof ports) != sizeof ports) return 1;
  settings.server_address = "127.0.0.1";
  settings.device_port = ports[0];
  settings.node_port = ports[1];

  long start = StatusKiB("VmRSS");
  for (int i = 0; i < 60; ++i) {
    auto reply = server::Send(server::Endpoint::AlarmReport, "",
                              server::AlarmBody("bench", "message " + std::to_string(i), "SN1", "type"));
    if (reply.transport_error) {
      std::fprintf(stderr, "request failed: %s\n", reply.transport_error->c_str());
      return 1;
    }
  }
  for (int i = 0; i < 20; ++i) server::GetQuiementInfo("SN1");
  for (int i = 0; i < 20; ++i) probes::RunShell("echo 45 46", probes::Capture::Both);
  std::printf("footprint: VmRSS %ld KiB at start, %ld KiB after 60 requests, 20 queries and 20 commands; "
              "VmHWM %ld KiB\n",
              start, StatusKiB("VmRSS"), StatusKiB("VmHWM"));
  std::fflush(stdout);  // the child ends with _exit
  return 0;
}

}  // namespace

int main() {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(fds[1]);
    _exit(Child(fds[0]));
  }
  close(fds[0]);
  monitor::sim::ManagementServer server;
  server.SetDevopsInfo({200, R"({"datas":{"ipfs_id":"p","hard_ser_num":"h","internet_ip":"i","execute":0}})", {}});
  if (!server.Start()) return 1;
  std::uint16_t ports[2] = {server.device_port(), server.node_port()};
  if (write(fds[1], ports, sizeof ports) != sizeof ports) return 1;
  int status = 0;
  waitpid(pid, &status, 0);
  server.Stop();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
