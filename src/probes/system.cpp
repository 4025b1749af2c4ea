/*
 * Runs a command for each device figure and passes the captured text to the field and decimal
 * readers. Except in GetDeviceId and NetWorkStatusCheck, a failed command sets the system light
 * and raises an alarm, and the probe then carries on with the output it has. Callers therefore
 * receive a value and no error, and cannot tell a 0 or an empty field caused by a failure from a
 * real one. Most getters only choose the command line and leave the work to the three helpers or
 * the readers.
 */
#include "probes/system.h"

#include <algorithm>

#include "platform/log.h"
#include "platform/text.h"
#include "probes/alarms.h"
#include "probes/decimal.h"
#include "probes/readings.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/state.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::probes {
namespace {

std::vector<std::string> Temperatures(const std::string& line, const std::string& serial) {
  auto r = runner::RunShell(line, runner::Capture::Both);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  return TemperatureFields(r.value);
}

// Empty output gives 0 without a conversion alarm. Other unreadable text raises one and gives 0 as
// well, except that a number out of range returns the nearest 64-bit limit.
std::int64_t Capacity(const std::string& line, const std::string& serial) {
  auto r = runner::RunShell(line, runner::Capture::Out);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportB(line, *r.error, serial);
  }
  if (r.value.empty()) return 0;
  // Only newlines are dropped, so a blank left around the digits makes the conversion fail.
  platform::Result<std::int64_t> d = ParseDecimal(platform::WithoutNewlines(r.value));
  if (!d.ok()) ReportD(r.value, *d.error, serial);
  return d.value;
}

std::int64_t MemoryFigure(const std::string& line, const std::string& serial) {
  auto r = runner::RunShell(line, runner::Capture::Out);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportC(*r.error, serial);
  }
  platform::Result<std::int64_t> d = ParseDecimal(platform::TrimSpace(r.value));
  // Unlike Capacity, this raises no alarm for unreadable text, and an out-of-range figure becomes
  // 0 instead of the limit.
  return d.error ? 0 : d.value;
}

}  // namespace

std::string GetDeviceId() {
  return runner::RunShell(runner::commands::DeviceIdLine(), runner::Capture::Both).value;
}

std::string GetHardNumId(const std::string& serial) {
  auto r = runner::RunShell(runner::commands::HardDiskIdLine(IsK7M(serial)), runner::Capture::Both);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  return r.value;
}

std::vector<std::string> GetCPUTempera(const std::string& serial) {
  auto fields = Temperatures(runner::commands::CpuTempLine(), serial);
  // The split yields at least one field even for empty output, so testing for an empty vector
  // would not catch a missing reading; output without a single blank counts as none.
  if (fields.size() < 2) return {};
  return fields;
}

std::vector<std::string> GetHARDTempera(const std::string& serial) {
  return Temperatures(runner::commands::HddTempLine(), serial);
}

std::vector<std::string> GetBoardTempera(const std::string& serial) {
  return Temperatures(runner::commands::BoardTempLine(), serial);
}

std::pair<std::string, std::string> GetSystemVersion(const std::string& serial) {
  auto r = runner::RunShell(runner::commands::SystemVersionLine(), runner::Capture::Both);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  return VersionFields(r.value);
}

std::string GetLocalIp(const std::string& serial) {
  for (int n = 1; n <= 6; ++n) {
    const std::string line = runner::commands::LocalIpLine(n);
    auto r = runner::RunShell(line, runner::Capture::Out);
    if (!r.ok()) {
      wire::SetSystemLight(0, 2);
      wire::SetNetworkLight(1);
      ReportB(line, *r.error, serial);
    }
    if (platform::WithoutNewlines(r.value) != "127.0.0.1") return r.value;
  }
  return {};
}

std::int64_t GetEquipmentTotalCap(const std::string& serial) {
  return Capacity(runner::commands::TotalCapLine(IsK7M(serial)), serial);
}

std::int64_t GetEquipmentUsedCap(const std::string& serial) {
  return Capacity(runner::commands::UsedCapLine(IsK7M(serial)), serial);
}

std::int64_t GetTotalMemory(const std::string& serial) {
  return MemoryFigure(runner::commands::TotalMemoryLine(), serial);
}
std::int64_t GetUsedMemory(const std::string& serial) {
  return MemoryFigure(runner::commands::UsedMemoryLine(), serial);
}
std::int64_t GetCanUsedMemory(const std::string& serial) {
  return MemoryFigure(runner::commands::CanUsedMemoryLine(), serial);
}

bool NetWorkStatusCheck() {
  // One echo request with a wait of 5 seconds for the reply. A failure goes to the log only;
  // raising an alarm or setting a light is left to the caller.
  auto r = runner::Run(runner::commands::kPing, {settings.reachability_host, "-c", "1", "-W", "5"},
                       runner::Capture::None);
  if (!r.ok()) platform::log::Err(std::string(kNetworkErrorBanner) + *r.error + "\n");
  return !r.error;
}

SystemLoad GetSystemLoad(const std::string& serial) {
  auto r = runner::Run(runner::commands::kCat, {runner::commands::kLoadAvgPath}, runner::Capture::Both);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    wire::Report(kLoadAvgFailed, *r.error, serial, *r.error);
  }
  // After a failed read the missing fields stay empty. From "0.10 0.20 0.30 1/99 4242" the first
  // three are kept as text, not converted to numbers.
  return LoadFields(r.value);
}

}  // namespace monitor::probes
