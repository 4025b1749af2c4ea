/*
 * Carries out a server order to install a system image. It asks the server for the version
 * details, refuses unsuitable values, fetches the image over IPFS, and runs the update script only
 * when the file's MD5 equals the announced one. Each step depends on the one before it, so a
 * failure raises its alarm and ends the task. One record is reused for the progress updates along
 * the way.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/md5.h"
#include "probes/alarms.h"
#include "probes/system.h"
#include "records/devops.h"
#include "records/queries.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/state.h"
#include "tasks/done_guard.h"
#include "tasks/tasks.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::tasks {
namespace {

constexpr std::int64_t kImageOrder = 3;
constexpr const char* kSoftType = "velmor-device-os-img";
constexpr const char* kSoftTypeK7M = "velmor-device-os-img-1";

// The task's alarms (name, then message and type where they are fixed) and lines.
constexpr const char* kRefusedName = "system img info is invalid ";
constexpr const char* kRefusedType = "img info is invalid";
constexpr const char* kFetchFailedName = "ipfs get err ";
constexpr const char* kMissingName = "system img file not exist ";
constexpr const char* kMissingMessage = "img file not exist";
constexpr const char* kMissingType = "img file is lost";
constexpr const char* kHashFailedName = "get img file is md5 value is error ";
constexpr const char* kMismatchName = "system img file md5  and download file md5 is inconformity";
constexpr const char* kMismatchMessage = "file md5 is inconformity";
constexpr const char* kMismatchType = "md5 is  inconformity";
constexpr const char* kFetchLine = ".............IPFS GET ............. ";
constexpr const char* kDownloadMd5Head = "download_md5===============>>>";
constexpr const char* kFileMd5Head = "file_md5===============>>>";
constexpr const char* kMd5Tail = "<<-----------";

// The soft type and version name a file in the download folder, and the reference is an
// argument of the IPFS command: values that could leave the folder or pass for an option are
// refused before anything runs.
bool UnsafeName(std::string_view value) {
  // A slash would add a path component, and a NUL would end the path early wherever it is read as
  // a C string.
  return value.find('/') != std::string_view::npos || value.find('\0') != std::string_view::npos ||
         value == "." || value == "..";
}
bool UnsafeReference(std::string_view value) {
  // An empty reference passes this test; only a leading dash is refused.
  return !value.empty() && value.front() == '-';
}

// Returns the first offending value, which the caller sends as the alarm's message, or nothing
// when all three pass.
std::optional<std::string> RefusedValue(const records::VersionInfo& info, const std::string& soft_type) {
  if (UnsafeName(soft_type)) return soft_type;
  if (UnsafeName(info.version)) return info.version;
  if (UnsafeReference(info.download_url)) return info.download_url;
  return std::nullopt;
}

// Overwrites the three lists in the caller's record, so each call before a send replaces the
// earlier readings.
void FillTemperatures(DevOps& record, const std::string& serial) {
  record.CpuTemperatureList = probes::GetCPUTempera(serial);
  record.HdiskTemperatureList = probes::GetHARDTempera(serial);
  record.BoardTemperatureList = probes::GetBoardTempera(serial);
}

// Tells the server the order is being carried out.
void SendExecuting(DevOps& record, const std::string& serial) {
  // The record is the caller's own, so these values stay set for a later send.
  record.ForceExecute = 1;
  record.ExecuteCommand = "";
  records::UpdateDevOps(serial, record);
}

void UpdateImageIfOrdered() {
  const std::string serial = DeviceSerNum();
  auto order = records::GetQuiementInfo(serial);
  // No record from the server is treated like no order: the task ends quietly.
  if (!order || order->Datas.Execute != kImageOrder) return;

  const std::string requested = IsK7M(serial) ? kSoftTypeK7M : kSoftType;
  const records::VersionInfo info = records::CheckVersion(requested);
  const std::string& file_md5 = info.file_md5;
  const std::string& version = info.version;
  const std::string& download_url = info.download_url;
  // The server's soft type takes precedence; the requested one stands in only when the reply
  // leaves it empty.
  const std::string soft_type = info.SoftType.empty() ? requested : info.SoftType;

  if (auto refused = RefusedValue(info, soft_type)) {
    wire::Report(kRefusedName, *refused, serial, kRefusedType);
    return;
  }

  DevOps record{};

  runner::RunShell(runner::commands::SwarmConnectLine(), runner::Capture::Out);  // best effort

  // Soft type "x" and version "2" give the file name "x-v2" in the download folder.
  const std::string path = runner::commands::DownloadDir() + soft_type + "-v" + version;
  const std::vector<std::string> fetch_args = {"get", download_url, "-o", path, "--timeout=60s"};
  // The joined text is for the log only; the command itself gets its arguments as a list.
  std::string words = runner::commands::kIpfs;
  for (const auto& arg : fetch_args) words += " " + arg;
  platform::log::Err(kFetchLine + words + "\n");

  // Two limits apply: the tool's own 60 seconds and the context's fetch_limit, which bounds the
  // command from outside.
  auto fetch = runner::Run(runner::commands::kIpfs, fetch_args, runner::Capture::Out,
                           runner::CommandContext(timing.fetch_limit));
  if (!fetch.ok()) {
    // The record goes out before any temperature is read into it, so its lists are still as
    // initialised.
    SendExecuting(record, serial);
    wire::SetSystemLight(0, 2);
    wire::Report(kFetchFailedName, *fetch.error, serial, *fetch.error);
    return;
  }

  FillTemperatures(record, serial);
  SendExecuting(record, serial);

  // A successful command does not prove that the file is there, and checking first gives a missing
  // file its own alarm, apart from a hashing error.
  if (!platform::Exists(path)) {
    wire::Report(kMissingName, kMissingMessage, serial, kMissingType);
    return;
  }
  auto hashed = platform::HashFileMd5(path);
  if (!hashed.ok()) {
    wire::Report(kHashFailedName, *hashed.error, serial, *hashed.error);
    return;
  }
  const std::string& download_md5 = hashed.value;
  // Two writes, no line end: both land on one line, as the operators know it.
  platform::log::Out(kDownloadMd5Head + download_md5 + kMd5Tail);
  platform::log::Out(kFileMd5Head + file_md5 + kMd5Tail);

  // The texts are compared exactly, so a digest that differs only in letter case counts as a
  // mismatch.
  if (download_md5 == file_md5) {
    // The path is an argument of its own, so the script gets it as one piece.
    auto update = runner::Run(runner::commands::kShell, {runner::commands::UpdateScript(), "-path", path},
                              runner::Capture::Out, runner::CommandContext(timing.update_script_limit));
    // Success sends nothing further; a failed script raises the LED request as well as the alarm.
    if (!update.ok()) {
      wire::SetSystemLight(0, 2);
      probes::ReportA(*update.error, serial);
    }
    return;
  }

  // Temperatures are read again so that this second send carries current values, not those taken
  // after the fetch.
  FillTemperatures(record, serial);
  SendExecuting(record, serial);
  wire::Report(kMismatchName, kMismatchMessage, serial, kMismatchType);
}

}  // namespace

void Task_UpdateSystemImge(platform::WaitGroup& wg, platform::ContextPtr /*ctx: not watched*/) {
  RunLogged(wg, "Task_UpdateSystemImge", UpdateImageIfOrdered);
}

}  // namespace monitor::tasks
