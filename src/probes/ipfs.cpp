/*
 * Asks the IPFS command line for the peer identity and the process listing for the daemon's
 * figures. The memory probe works in two stages: the listing yields a PID, and that PID goes into
 * one status command for each figure. Command failures raise alarms but do not by themselves end a
 * probe; whatever output was captured is still read, so the result can be empty or "0MB" without
 * any error reaching the caller.
 */
#include "probes/ipfs.h"

#include <algorithm>

#include "platform/json.h"
#include "platform/text.h"
#include "probes/alarms.h"
#include "probes/readings.h"
#include "probes/system.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/state.h"
#include "wire/alarm.h"
#include "wire/light_requests.h"

namespace monitor::probes {
namespace {

// One status figure: the second field of the status line, in KiB, as whole MiB.
std::string StatusFigure(const std::string& pid, const std::string& key, const std::string& serial) {
  const std::string line = runner::commands::IpfsStatusLine(pid, key);
  auto r = runner::RunShellPath(line, runner::Capture::Out);
  if (!r.ok()) ReportB(line, *r.error, serial);
  // Read even after a failure: with no output there is no second word, and the figure becomes
  // "0MB".
  return StatusMiB(r.value);
}

}  // namespace

platform::json::Fields IpfsFields(IPFS& record) {
  return {
      {"ID", &record.ID},
      {"PublicKey", &record.PublicKey},
      {"Addresses", &record.Addresses},
      {"AgentVersion", &record.AgentVersion},
      {"ProtocolVersion", &record.ProtocolVersion},
  };
}

std::string GetIpfsId(const std::string& serial) {
  auto r = runner::Run(runner::commands::IpfsBinary(), {"id"}, runner::Capture::Both);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  if (r.value.empty()) {
    // A run can succeed and print nothing, in which case there is no error to dereference; the
    // alarm then carries an empty text.
    ReportA(r.error.value_or(""), serial);
    return {};
  }
  IPFS record;
  if (auto decoded = platform::json::Decode(r.value, IpfsFields(record)); !decoded.ok())
    ReportA(*decoded.error, serial);
  // A decoding failure does not return early: the caller gets whatever ID the record holds by now,
  // which is empty if none was stored.
  return record.ID;
}

std::pair<std::string, std::string> GetIPFSMemoryInfo(const std::string& serial) {
  // The alarm when no daemon is listed.
  constexpr const char* kNoDaemonName = "ipfs daemon is not exist";
  constexpr const char* kNoDaemonMessage = "ipfs daemon program";
  constexpr const char* kNoDaemonType = "ipfs daemon error";
  auto r = runner::RunShellPath(runner::commands::IpfsDaemonListingLine(), runner::Capture::Out);
  const std::string listing = platform::CleanText(r.value);
  const std::string quirement(platform::TrimSpace(serial));
  // Tested before r.ok(), so a command that fails without output raises only the no-daemon alarm
  // and yields two empty strings, not "0MB".
  if (listing.empty()) {
    wire::SetSystemLight(0, 2);
    wire::Report(kNoDaemonName, kNoDaemonMessage, quirement, kNoDaemonType);
    return {};
  }
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportC(*r.error, quirement);
  }
  // The listing's columns are USER, PID, %CPU, ...; the PID goes into a shell line, so
  // anything but digits there is not used at all.
  auto pid = ListingPid(listing);
  if (!pid) return {"0MB", "0MB"};
  std::string hwm = StatusFigure(*pid, "VmHWM", quirement);
  std::string rss = StatusFigure(*pid, "VmRSS", quirement);
  return {hwm, rss};
}

std::string GetIPFSCpuInfo(const std::string& serial) {
  auto r = runner::RunShell(runner::commands::IpfsDaemonListingLine(), runner::Capture::Out);
  if (!r.ok()) {
    wire::SetSystemLight(0, 2);
    ReportC(*r.error, serial);
  }
  // The raw listing will do here, since Words treats newlines as separators; with several lines
  // the third word still comes from the first line that has text.
  return ListingCpu(r.value);
}

}  // namespace monitor::probes
