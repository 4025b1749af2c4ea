// IPFS daemon probes: the peer identity, and the daemon's memory and CPU figures.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace monitor::probes {

// The identity output of the IPFS command line.
struct IPFS {
  std::string ID;                      // "ID"
  std::string PublicKey;               // "PublicKey"
  std::vector<std::string> Addresses;  // "Addresses"
  std::string AgentVersion;            // "AgentVersion"
  std::string ProtocolVersion;         // "ProtocolVersion"
};

std::string GetIpfsId(const std::string& serial);
// VmHWM, VmRSS: each a decimal number of MiB followed by "MB". serial may be uncleaned.
std::pair<std::string, std::string> GetIPFSMemoryInfo(const std::string& serial);
std::string GetIPFSCpuInfo(const std::string& serial);

}  // namespace monitor::probes
