#include "support/device_world.h"

#include <fstream>
#include <stdexcept>

#include "state/settings.h"

namespace monitor::testing {
namespace {

// Each script appends "name args" to calls.log so tests can see what ran, in order.
std::string Recording(const std::string& log, const std::string& name, const std::string& body) {
  // Logged before the body runs, so a tool that hangs or fails still leaves its line; the script's
  // exit status is the body's.
  return "#!/bin/sh\necho \"" + name + " $*\" >> '" + log + "'\n" + body + "\n";
}

}  // namespace

DeviceWorld::DeviceWorld() : bin_(dir_ / "bin"), path_(dir_ / "bin") {
  if (!server.Start()) throw std::runtime_error("management server did not start");
  settings.root = dir_.path();
  settings.server_address = "127.0.0.1";
  settings.device_port = server.device_port();
  settings.node_port = server.node_port();
  settings.reachability_host = "127.0.0.1";
  settings.igd_url = "http://127.0.0.9:9/rootDesc.xml";  // nothing listens: no gateway
  settings.natpmp_gateway = "127.0.0.9";
  timing.network_wait = std::chrono::milliseconds(10);
  timing.settle = std::chrono::milliseconds(10);
  timing.pass_pause = std::chrono::milliseconds(0);
  timing.mapping_retry = std::chrono::milliseconds(1);
  timing.dial = std::chrono::milliseconds(2000);
  timing.nat_discovery = std::chrono::milliseconds(300);
  timing.nat_soap = std::chrono::milliseconds(300);
  timing.natpmp_request = std::chrono::milliseconds(100);
  timing.tactics_limit = std::chrono::milliseconds(2000);
  timing.command_limit = std::chrono::milliseconds(10000);

  WriteTool("velmor-device-get-id.sh", "echo SN20220602001");
  WriteTool("velmor-harddisk-get-id.sh", "echo HD-0001");
  WriteTool("velmor-get-cpu-temp.sh", "echo '45 46'");
  WriteTool("velmor-get-hddtemp.sh", "echo '38 39 40 41'");
  WriteTool("velmor-get-ivpt.sh", "echo '30 31 32 33'");
  WriteTool("velmor-get-system-version.sh", "printf 'current:2.1.0\\nbackup:2.0.9\\n'");
  WriteTool("velmor-gpio-set.sh", "true");
  WriteTool("velmor-system-update.sh", "true");
  WriteTool("iptables_ip_init.sh", "echo init");
  WriteTool("flush_cnip.sh", "true");
  WriteTool("ipset_add.sh", "true");
  WriteTool("iptables_accept.sh", "echo accepted");
  const std::string ipfs_id =
      "echo '{\"ID\":\"12D3KooWTestPeer\",\"PublicKey\":\"k\",\"Addresses\":[],\"AgentVersion\":\"a\","
      "\"ProtocolVersion\":\"p\"}'";
  WriteScript(dir_ / "usr/bin/ipfs", Recording(dir_ / "calls.log", "ipfs", ipfs_id));
  WriteBin("ipfs", "true");
  WriteBin("manage", "true");
  WriteBin("reboot", "true");
  WriteBin("ifconfig",
           "printf '          inet addr:127.0.0.1  Mask:255.0.0.0\\n          inet addr:192.168.1.20  "
           "Bcast:192.168.1.255\\n'");
  WriteBin("df", "echo '/dev/mapper/LVM 953869 12345 941524 2% /data'");
  // Pops the first outcome of the plan; an empty plan answers.
  const std::string plan = dir_ / "ping.plan";
  WriteBin("ping",
           "plan='" + plan +
               "'\n[ -s \"$plan\" ] || exit 0\nfirst=$(head -c 1 \"$plan\")\n"
               "tail -c +2 \"$plan\" > \"$plan.next\" && mv \"$plan.next\" \"$plan\"\n[ \"$first\" = 1 ]");
}

DeviceWorld::~DeviceWorld() {
  server.Stop();
}

void DeviceWorld::SetPingPlan(const std::string& outcomes) {
  WriteFile(dir_ / "ping.plan", outcomes);
}

void DeviceWorld::WriteTool(const std::string& name, const std::string& body) {
  WriteScript(dir_ / ("opt/tool/" + name), Recording(dir_ / "calls.log", name, body));
}

void DeviceWorld::WriteBin(const std::string& name, const std::string& body) {
  WriteScript(bin_ + "/" + name, Recording(dir_ / "calls.log", name, body));
}

std::vector<std::string> DeviceWorld::Calls() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "calls.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int DeviceWorld::PingCalls() const {
  int n = 0;
  // The recording puts a space after the name even without arguments, so a bare ping counts while
  // a name like ping6 doesn't.
  for (const auto& line : Calls())
    if (line.rfind("ping ", 0) == 0) ++n;
  return n;
}

}  // namespace monitor::testing
