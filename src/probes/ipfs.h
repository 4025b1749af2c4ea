// IPFS daemon probes: the peer identity, and the daemon's memory and CPU figures.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace monitor::probes {

// The identity output of the IPFS command line.
struct IPFS {
  std::string ID;                      // "ID"
  std::string PublicKey;               // "PublicKey"
  std::vector<std::string> Addresses;  // "Addresses"
  std::string AgentVersion;            // "AgentVersion"
  std::string ProtocolVersion;         // "ProtocolVersion"
};

// How the identity output is read.
platform::json::Fields IpfsFields(IPFS& record);

std::string GetIpfsId(const std::string& serial);
// VmHWM, VmRSS: each a decimal number of MiB followed by "MB". serial may be uncleaned.
std::pair<std::string, std::string> GetIPFSMemoryInfo(const std::string& serial);
std::string GetIPFSCpuInfo(const std::string& serial);

}  // namespace monitor::probes
