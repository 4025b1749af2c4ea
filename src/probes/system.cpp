#include "probes/system.h"

#include <algorithm>

#include "state/settings.h"
#include "state/state.h"
#include "wire/light_requests.h"
#include "platform/log.h"
#include "probes/alarms.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "wire/alarm.h"

namespace monitor::probes {
namespace {

std::string WithoutNewlines(std::string_view text) {
  std::string joined(text);
  joined.erase(std::remove(joined.begin(), joined.end(), '\n'), joined.end());
  return joined;
}

// Split at every occurrence of sep, empty fields kept.
std::vector<std::string> SplitEvery(std::string_view text, char sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    fields.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return fields;
    start = at + 1;
  }
}

std::string Field(const std::vector<std::string>& fields, std::size_t i) {
  return i < fields.size() ? fields[i] : std::string();
}

std::vector<std::string> Temperatures(const std::string& line, const std::string& serial) {
  RunResult r = RunShell(line, Capture::Both);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  return SplitEvery(WithoutNewlines(r.output), ' ');
}

std::int64_t Capacity(const std::string& line, const std::string& serial) {
  RunResult r = RunShell(line, Capture::Out);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportB(line, *r.error, serial);
  }
  if (r.output.empty()) return 0;
  DecimalResult d = ParseDecimal(WithoutNewlines(r.output));
  if (d.error) ReportD(r.output, *d.error, serial);
  return d.value;
}

std::int64_t MemoryFigure(const std::string& line, const std::string& serial) {
  RunResult r = RunShell(line, Capture::Out);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportC(*r.error, serial);
  }
  DecimalResult d = ParseDecimal(TrimSpace(r.output));
  return d.error ? 0 : d.value;
}

}  // namespace

std::string GetDeviceId() { return RunShell(commands::DeviceIdLine(), Capture::Both).output; }

std::string GetHardNumId(const std::string& serial) {
  RunResult r = RunShell(commands::HardDiskIdLine(IsK7M(serial)), Capture::Both);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  return r.output;
}

std::vector<std::string> GetCPUTempera(const std::string& serial) {
  auto fields = Temperatures(commands::CpuTempLine(), serial);
  if (fields.size() < 2) return {};
  return fields;
}

std::vector<std::string> GetHARDTempera(const std::string& serial) {
  return Temperatures(commands::HddTempLine(), serial);
}

std::vector<std::string> GetBoardTempera(const std::string& serial) {
  return Temperatures(commands::BoardTempLine(), serial);
}

std::pair<std::string, std::string> GetSystemVersion(const std::string& serial) {
  RunResult r = RunShell(commands::SystemVersionLine(), Capture::Both);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  if (r.output.empty()) return {};
  auto lines = SplitEvery(r.output, '\n');
  // A missing line, or a line without ":", leaves that version empty.
  return {Field(SplitEvery(Field(lines, 0), ':'), 1), Field(SplitEvery(Field(lines, 1), ':'), 1)};
}

std::string GetLocalIp(const std::string& serial) {
  for (int n = 1; n <= 6; ++n) {
    const std::string line = commands::LocalIpLine(n);
    RunResult r = RunShell(line, Capture::Out);
    if (r.error) {
      lights::SetSystemLight(0, 2);
      lights::SetNetworkLight(1);
      ReportB(line, *r.error, serial);
    }
    if (WithoutNewlines(r.output) != "127.0.0.1") return r.output;
  }
  return {};
}

std::int64_t GetEquipmentTotalCap(const std::string& serial) {
  return Capacity(commands::TotalCapLine(IsK7M(serial)), serial);
}

std::int64_t GetEquipmentUsedCap(const std::string& serial) {
  return Capacity(commands::UsedCapLine(IsK7M(serial)), serial);
}

std::int64_t GetTotalMemory(const std::string& serial) { return MemoryFigure(commands::TotalMemoryLine(), serial); }
std::int64_t GetUsedMemory(const std::string& serial) { return MemoryFigure(commands::UsedMemoryLine(), serial); }
std::int64_t GetCanUsedMemory(const std::string& serial) {
  return MemoryFigure(commands::CanUsedMemoryLine(), serial);
}

bool NetWorkStatusCheck() {
  RunResult r = Run(commands::kPing, {settings.reachability_host, "-c", "1", "-W", "5"}, Capture::None);
  if (r.error) platform::log::Err(std::string(kNetworkErrorBanner) + *r.error + "\n");
  return !r.error;
}

server::SystemLoad GetSystemLoad(const std::string& serial) {
  RunResult r = Run(commands::kCat, {commands::kLoadAvgPath}, Capture::Both);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    server::Report(kLoadAvgFailed, *r.error, serial, *r.error);
  }
  // Fields the line does not have stay empty.
  auto fields = SplitEvery(r.output, ' ');
  return {Field(fields, 0), Field(fields, 1), Field(fields, 2)};
}

}  // namespace monitor::probes
