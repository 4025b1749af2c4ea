#include "probes/ipfs.h"

#include <algorithm>

#include "state/state.h"
#include "wire/light_requests.h"
#include "platform/json.h"
#include "probes/alarms.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "probes/system.h"
#include "wire/alarm.h"

namespace monitor::probes {
namespace {

using platform::json::Fields;

Fields IpfsFields(IPFS& record) {
  return {
      {"ID", &record.ID},
      {"PublicKey", &record.PublicKey},
      {"Addresses", &record.Addresses},
      {"AgentVersion", &record.AgentVersion},
      {"ProtocolVersion", &record.ProtocolVersion},
  };
}

// Fields separated by runs of white space.
std::vector<std::string> Words(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string> words;
  std::size_t at = text.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSpace, at);
    words.emplace_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    at = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
  }
  return words;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One status figure: the second field of the status line, in KiB, as whole MiB.
std::string StatusFigure(const std::string& pid, const std::string& key, const std::string& serial) {
  const std::string line = commands::IpfsStatusLine(pid, key);
  RunResult r = RunShellPath(line, Capture::Out);
  if (r.error) ReportB(line, *r.error, serial);
  auto words = Words(r.output);
  if (words.size() < 2) return "0MB";
  DecimalResult kib = ParseDecimal(words[1]);
  return std::to_string(kib.error ? 0 : kib.value / 1024) + "MB";
}

}  // namespace

std::string GetIpfsId(const std::string& serial) {
  RunResult r = Run(commands::IpfsBinary(), {"id"}, Capture::Both);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportA(*r.error, serial);
  }
  if (r.output.empty()) {
    ReportA(r.error.value_or(""), serial);
    return {};
  }
  IPFS record;
  if (auto error = platform::json::Decode(r.output, IpfsFields(record))) ReportA(*error, serial);
  return record.ID;
}

std::pair<std::string, std::string> GetIPFSMemoryInfo(const std::string& serial) {
  RunResult r = RunShellPath(commands::IpfsDaemonListingLine(), Capture::Out);
  const std::string listing = CleanText(r.output);
  const std::string quirement(TrimSpace(serial));
  if (listing.empty()) {
    lights::SetSystemLight(0, 2);
    server::Report("ipfs daemon is not exist", "ipfs daemon program", quirement, "ipfs daemon error");
    return {};
  }
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportC(*r.error, quirement);
  }
  // The listing's columns are USER, PID, %CPU, ...; the PID goes into a shell line, so
  // anything but digits there is not used at all.
  auto words = Words(listing);
  if (words.size() < 2 || !AllDigits(words[1])) return {"0MB", "0MB"};
  std::string hwm = StatusFigure(words[1], "VmHWM", quirement);
  std::string rss = StatusFigure(words[1], "VmRSS", quirement);
  return {hwm, rss};
}

std::string GetIPFSCpuInfo(const std::string& serial) {
  RunResult r = RunShell(commands::IpfsDaemonListingLine(), Capture::Out);
  if (r.error) {
    lights::SetSystemLight(0, 2);
    ReportC(*r.error, serial);
  }
  auto words = Words(r.output);
  return words.size() < 3 ? std::string() : words[2];
}

}  // namespace monitor::probes
