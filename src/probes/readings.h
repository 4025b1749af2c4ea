// Readings taken out of the device tools' output: pure functions, so that the probes and the
// tests read the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/records.h"

namespace monitor::probes {

// Split at every occurrence of sep, empty fields kept.
std::vector<std::string> SplitEvery(std::string_view text, char sep);
// Fields separated by runs of white space.
std::vector<std::string> Words(std::string_view text);

// A temperature tool's output: newlines dropped, then split at every blank.
std::vector<std::string> TemperatureFields(std::string_view output);
// The version tool's two lines, "name:version" each: current and backup version. A missing
// line, or a line without ":", leaves that version empty.
std::pair<std::string, std::string> VersionFields(std::string_view output);
// The first three fields of the kernel's load line; fields it does not have stay empty.
SystemLoad LoadFields(std::string_view line);
// A process listing's PID column (USER, PID, %CPU, ...); none unless it is all digits, since
// it goes into a shell line.
std::optional<std::string> ListingPid(std::string_view listing);
// A process listing's %CPU column; empty when there is none.
std::string ListingCpu(std::string_view listing);
// A status line such as "VmRSS:   2048 kB": its figure in KiB as whole MiB, "2MB"; "0MB" when
// the line has no readable figure.
std::string StatusMiB(std::string_view line);

}  // namespace monitor::probes
