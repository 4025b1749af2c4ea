/*
 * Raises alarms through wire::Report, with the bare error always last as the type; B and D also
 * put the command line or the captured output, then ":", before the error in the message.
 */
#include "probes/alarms.h"

#include "wire/alarm.h"

namespace monitor::probes {

void ReportA(const std::string& error, const std::string& serial) {
  wire::Report(kRunFailed, error, serial, error);
}

void ReportB(const std::string& line, const std::string& error, const std::string& serial) {
  wire::Report(kExecuteFailed, line + ":" + error, serial, error);
}

void ReportC(const std::string& error, const std::string& serial) {
  wire::Report(kExecuteFailed, error, serial, error);
}

void ReportD(const std::string& output, const std::string& error, const std::string& serial) {
  wire::Report(kStrconvFailed, output + ":" + error, serial, error);
}

}  // namespace monitor::probes
