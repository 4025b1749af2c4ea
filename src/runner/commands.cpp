/*
 * Builds command lines and script paths as strings and runs nothing itself. Lines with pipes or
 * redirections need a shell, such as the one RunShell starts.
 */
#include "runner/commands.h"

#include "state/settings.h"

namespace monitor::runner::commands {

std::string ToolDir() {
  return settings.root + "/opt/tool/";
}
std::string DownloadDir() {
  return settings.root + "/opt/storage/download/";
}
std::string IpfsBinary() {
  return settings.root + "/usr/bin/ipfs";
}

std::string DeviceIdLine() {
  return ToolDir() + "velmor-device-get-id.sh";
}
// Only devices other than the K7M pass the argument 1. Error output is dropped inside the line,
// whatever the caller captures.
std::string HardDiskIdLine(bool k7m) {
  return ToolDir() +
         (k7m ? "velmor-harddisk-get-id.sh 2>/dev/null" : "velmor-harddisk-get-id.sh 1 2>/dev/null");
}
std::string CpuTempLine() {
  return ToolDir() + "velmor-get-cpu-temp.sh";
}
std::string HddTempLine() {
  return ToolDir() + "velmor-get-hddtemp.sh";
}
std::string BoardTempLine() {
  return ToolDir() + "velmor-get-ivpt.sh";
}
std::string SystemVersionLine() {
  return ToolDir() + "velmor-get-system-version.sh";
}

// head keeps the first n addresses and tail the last of those: n = 2 gives the second. With fewer
// than n addresses the last one is repeated, so n = 3 with two addresses gives the second again.
std::string LocalIpLine(int n) {
  return "ifconfig |grep 'inet addr' |cut -d : -f 2 |cut -d ' ' -f 1 | head -n " + std::to_string(n) +
         "|tail -n 1";
}

// The -m makes df count in mebibytes. Field 2 is the size and, in UsedCapLine, field 3 the used
// space of the same row.
std::string TotalCapLine(bool k7m) {
  return k7m ? "df -lm | grep sda2 |awk '{print $2}'" : "df -lm | grep LVM |awk '{print $2}'";
}
std::string UsedCapLine(bool k7m) {
  return k7m ? "df -lm | grep sda2 |awk '{print $3}'" : "df -lm | grep LVM |awk '{print $3}'";
}

std::string TotalMemoryLine() {
  return "free |grep 'Mem' |awk '{print $2}'";
}
std::string UsedMemoryLine() {
  return "free |grep 'Mem' |awk '{print $3}'";
}
// Matches the "-/+ buffers/cache" row; a free that prints no such row gives empty output.
std::string CanUsedMemoryLine() {
  return "free |grep '-' |awk '{print $3}'";
}

// The second grep removes the first one, whose own command line also contains "ipfs daemon".
std::string IpfsDaemonListingLine() {
  return "ps aux | grep 'ipfs daemon' | grep -v 'grep'";
}
std::string IpfsStatusLine(const std::string& pid, const std::string& key) {
  return "cat /proc/" + pid + "/status | grep '" + key + "'";
}

std::string GpioLine(const std::string& led, int state) {
  return ToolDir() + "velmor-gpio-set.sh " + led + " " + std::to_string(state);
}

std::string SwarmConnectLine() {
  return "ipfs swarm connect /ip4/" + settings.bootstrap_peer_address + "/tcp/4001/p2p/" +
         settings.bootstrap_peer_id;
}

std::string UpdateScript() {
  return ToolDir() + "velmor-system-update.sh";
}
// The trailing space here, in FlushCnipLine and in IptablesAcceptLine lets arguments be appended
// directly.
std::string IptablesInitLine() {
  return ToolDir() + "iptables_ip_init.sh ";
}
std::string FlushCnipLine() {
  return ToolDir() + "flush_cnip.sh ";
}
std::string IpsetAddScript() {
  return ToolDir() + "ipset_add.sh";
}
std::string IptablesAcceptLine() {
  return ToolDir() + "iptables_accept.sh ";
}

}  // namespace monitor::runner::commands
