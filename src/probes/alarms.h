// The standard alarm forms raised by the probes when a command or a conversion fails. The
// serial number is always the alarm's quirement.
#pragma once

#include <string>

namespace monitor::probes {

inline constexpr const char* kRunFailed = "cmd.Run() failed with \n: ";
inline constexpr const char* kExecuteFailed = "Failed to execute command \n: ";
inline constexpr const char* kStrconvFailed = "Failed to strconv command \n: ";
inline constexpr const char* kLoadAvgFailed = "cat /proc/loadavg";
inline constexpr const char* kNetworkErrorBanner = "****************网络错误**************** ";

// A: the error text as message and type.
void ReportA(const std::string& error, const std::string& serial);
// B: the command line, ":" and the error text as message; the error text as type.
void ReportB(const std::string& line, const std::string& error, const std::string& serial);
// C: as A, under the "Failed to execute command" name.
void ReportC(const std::string& error, const std::string& serial);
// D: the output as captured, ":" and the conversion's error as message; that error as type.
void ReportD(const std::string& output, const std::string& error, const std::string& serial);

}  // namespace monitor::probes
