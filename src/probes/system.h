// System probes: readings taken from the device's tools and ordinary Linux commands. A probe
// returns only its reading; its failures raise their alarm and LED requests where they happen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/records.h"

namespace monitor::probes {

std::string GetDeviceId();
std::string GetHardNumId(const std::string& serial);
std::vector<std::string> GetCPUTempera(const std::string& serial);
std::vector<std::string> GetHARDTempera(const std::string& serial);
std::vector<std::string> GetBoardTempera(const std::string& serial);
// current version, backup version
std::pair<std::string, std::string> GetSystemVersion(const std::string& serial);
std::string GetLocalIp(const std::string& serial);
std::int64_t GetEquipmentTotalCap(const std::string& serial);
std::int64_t GetEquipmentUsedCap(const std::string& serial);
std::int64_t GetTotalMemory(const std::string& serial);
std::int64_t GetUsedMemory(const std::string& serial);
std::int64_t GetCanUsedMemory(const std::string& serial);
bool NetWorkStatusCheck();
// The load reading: the first three fields of the kernel's load line.
SystemLoad GetSystemLoad(const std::string& serial);

}  // namespace monitor::probes
