// Queries to the management server, run on the caller's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/records.h"

namespace monitor::records {

// Decodes a status-200 reply into Resp on top of earlier replies; returns a copy of Resp taken
// under the same lock, or none (transport failure, status other than 200).
std::optional<Rspon> GetQuiementInfo(const std::string& device_ser_num);

struct VersionInfo {
  std::string file_md5;
  std::string version;
  std::string download_url;
  std::string SoftType;
};
VersionInfo CheckVersion(const std::string& Soft_Type);

// The default network count and the addresses; -1 and an empty list on failure.
std::pair<std::int64_t, std::vector<std::string>> GetIpCount(const std::string& peer_id);

}  // namespace monitor::records
