// The facility update body: a fixed text with the record's values put in unescaped, as the
// server reads it. Three heads (no temperatures, the K7M layout, the other layout) share one tail.
#include "records/devops.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/background.h"
#include "state/state.h"
#include "wire/request.h"

namespace monitor::records {
namespace {

// Template A goes straight to force_execute and so has none of the three temperature keys. Like
// the pieces below, it stops exactly where the next value begins.
constexpr std::string_view kHeadA = "{\n\t\t\t\"force_execute\": ";

// A piece before a text value ends with its opening quote, and the piece after that value starts
// with the closing one, so neighbouring pieces have to be changed together. The uneven tabs and
// line breaks are part of the fixed text.
constexpr std::string_view kCpuOpen = "{\n\t\"cpu_temperature_list\":[\t\t    \"";
constexpr std::string_view kNextLine = "\",\n\t\t    \"";    // between entries on new lines
constexpr std::string_view kNextSameLine = "\",\t\t    \"";  // between hard disk entries of the other layout
constexpr std::string_view kHdiskOpen = "\"],\n\t\"hdisk_temperature_list\":[\n\t\t    \"";
constexpr std::string_view kBoardOpen = "\"],\n\t\"board_temperature_list\":[\n\t\t    \"";
constexpr std::string_view kBoardLast = "\",\t\n \"";
// Ends with the same key as kHeadA, which lets the shared tail start with the ForceExecute value
// whichever head was written.
constexpr std::string_view kListsClose = "\"],\n\t\t\t\"force_execute\": ";

constexpr std::string_view kAfterForceExecute = ",\n\t\t\"system_version\": {\n\t\t\t\"current_version\":\"";
constexpr std::string_view kAfterCurrentVersion = "\",\n\t\t\t\"backup_version\":\"";
// No quote follows the colon: the port goes out as a bare number, as in "ssh_port": 2222, and
// kAfterSshPort starts with a comma, not a quote.
constexpr std::string_view kAfterBackupVersion = "\"\n\t\t},\n\t\t\t\"ssh_port\": ";
constexpr std::string_view kAfterSshPort = ",\n\t\"execute_time\":\"";
constexpr std::string_view kAfterExecuteTime = "\",\n\t\"device_ser_num\":\"";
constexpr std::string_view kAfterSerial = "\",\n\t\t\"lan_ip\": \"";
constexpr std::string_view kAfterLanIp = "\",\n\n\t     \"internet_ip\": \"";
constexpr std::string_view kAfterInternetIp =
    "\",\n\t\t\"system_load\": {\n\t\t\t\"five_minutes_system_load\":\"";
constexpr std::string_view kAfterFive = "\",\n\t\t\t\"ten_minutes_system_load\":\"";
constexpr std::string_view kAfterTen = "\",\n\t\t\t\"quarter_minutes_system_load\":\"";
constexpr std::string_view kAfterQuarter =
    "\"\n\t     \t},\t\n\t     \t\"ipfs_memory\": {\n\t\t\t\t\"VmHWM\":\"";
constexpr std::string_view kAfterVmHWM = "\",\n\t\t\t\t\"VmRSS\":\"";
constexpr std::string_view kAfterVmRSS =
    "\"\n\t\t\t},\n\t\t\t\"ipfs_cpu\":            {\n\t\t\t\t\"IPFSCpuOccRate\":\"";
constexpr std::string_view kAfterCpuRate = "\"\n\t\t\t},\n\t\t\t\"memory\": {\n\t\t\t\t\"total\":";
constexpr std::string_view kAfterTotal = ",\n\t\t\t\t\"used\":";
constexpr std::string_view kAfterUsed = ",\n\t\t\t\t\"used2\":";
// used_percent, and status further down, are constant zeros inside the fixed text; no field of the
// record feeds them.
constexpr std::string_view kAfterUsed2 =
    ",\n\t\t\t\t\"used_percent\":0\n\t\t\t},\n\t\t\t\"equipment_total_cap\": ";
constexpr std::string_view kAfterTotalCap = ",\n\t\t\t\"equipment_used_cap\":  ";
constexpr std::string_view kAfterUsedCap = ",\n\t\t\t\"status\":0,\n\t\t\t\"updated_time\": \"";
constexpr std::string_view kEnd = "\"\n}";

enum class Template { A, B, C };

// A list too short for the layout would have no defined body: such a record goes without
// temperatures, as one with an empty list does.
Template Choose(std::string_view serial, const DevOps& d) {
  const auto cpu = d.CpuTemperatureList.size();
  const auto hdisk = d.HdiskTemperatureList.size();
  const auto board = d.BoardTemperatureList.size();
  // One empty list is enough to drop all three, even when the other two are full.
  if (cpu == 0 || hdisk == 0 || board == 0) return Template::A;
  // The minimums are the highest indexes FacilityBody reads, plus one. With 2 CPU, 1 disk and 4
  // board readings a K7M gets B, but another device gets A, since C needs 4 disks. Surplus
  // readings don't change the choice and are not sent.
  if (IsK7M(serial)) return cpu >= 2 && hdisk >= 1 && board >= 4 ? Template::B : Template::A;
  return cpu >= 2 && hdisk >= 4 && board >= 4 ? Template::C : Template::A;
}

// Appends the value first and then the text that follows it, so a head piece has to be in out
// before the first call.
void Put(std::string& out, std::string_view value, std::string_view fixed) {
  out.append(value);
  out.append(fixed);
}

}  // namespace

std::string FacilityBody(std::string_view device_ser_num, const DevOps& d) {
  std::string out;
  // Only spares reallocations; a longer body still grows past it.
  out.reserve(1024);
  // Has to come before any indexing: the unchecked [0] to [3] below rely on the list sizes tested
  // in Choose.
  const Template layout = Choose(device_ser_num, d);
  if (layout == Template::A) {
    out.append(kHeadA);
  } else {
    // The K7M layout carries one hard disk reading, the other four on one line.
    const std::size_t hdisks = layout == Template::B ? 1 : 4;
    out.append(kCpuOpen);
    Put(out, d.CpuTemperatureList[0], kNextLine);
    Put(out, d.CpuTemperatureList[1], kHdiskOpen);
    // The last disk is followed by the text that opens the board list, the earlier ones by a
    // separator. With hdisks 4, i = 0, 1 and 2 take kNextSameLine and i = 3 takes kBoardOpen; with
    // hdisks 1, i = 0 takes kBoardOpen at once.
    for (std::size_t i = 0; i < hdisks; ++i)
      Put(out, d.HdiskTemperatureList[i], i + 1 < hdisks ? kNextSameLine : kBoardOpen);
    Put(out, d.BoardTemperatureList[0], kNextLine);
    Put(out, d.BoardTemperatureList[1], kNextLine);
    Put(out, d.BoardTemperatureList[2], kBoardLast);
    Put(out, d.BoardTemperatureList[3], kListsClose);
  }
  // From here on all templates are alike. Each value is paired with the text up to the next one,
  // so swapping two lines or leaving one out puts values under the wrong keys.
  Put(out, std::to_string(d.ForceExecute), kAfterForceExecute);
  Put(out, d.SystemVersion.CurrentVersion, kAfterCurrentVersion);
  Put(out, d.SystemVersion.BackupVersion, kAfterBackupVersion);
  Put(out, std::to_string(d.SshPort), kAfterSshPort);
  Put(out, d.ExecuteTime, kAfterExecuteTime);
  Put(out, device_ser_num, kAfterSerial);
  Put(out, d.LanIp, kAfterLanIp);
  Put(out, d.InternetIp, kAfterInternetIp);
  Put(out, d.SystemLoad.FiveMinutesSystemLoad, kAfterFive);
  Put(out, d.SystemLoad.TenMinutesSystemLoad, kAfterTen);
  Put(out, d.SystemLoad.QuarterMinutesSystemLoad, kAfterQuarter);
  Put(out, d.IPFSMemory.VmHWM, kAfterVmHWM);
  Put(out, d.IPFSMemory.VmRSS, kAfterVmRSS);
  Put(out, d.IpfsCpu.IPFSCpuOccRate, kAfterCpuRate);
  Put(out, std::to_string(d.Memory.Total), kAfterTotal);
  Put(out, std::to_string(d.Memory.Used), kAfterUsed);
  Put(out, std::to_string(d.Memory.Used2), kAfterUsed2);
  Put(out, std::to_string(d.EquipmentTotalCap), kAfterTotalCap);
  Put(out, std::to_string(d.EquipmentUsedCap), kAfterUsedCap);
  Put(out, d.UpdatedTime, kEnd);
  return out;
}

// The task owns its serial and record. Capturing data by reference would leave it reading the
// caller's object, such as the local one in RetryAddPortMapping, after that is gone. The body is
// built in the task too, and the reply is not passed back.
void UpdateDevOps(std::string device_ser_num, const DevOps& data) {
  platform::Go([serial = std::move(device_ser_num), record = data] {
    wire::Send(wire::Endpoint::FacilityUpdate, "", FacilityBody(serial, record));
  });
}

}  // namespace monitor::records
