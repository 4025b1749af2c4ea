// `velmor-monitor status [--json]`: whether the running agent is well, from its lock and its
// status file; never a word to the router, the server or a device tool.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "state/status.h"

namespace monitor::agent {

inline constexpr int kStatusWell = 0;
inline constexpr int kStatusDegraded = 1;
inline constexpr int kStatusNotRunning = 3;

// What is wrong by the status document, the most telling first (the ports, the router, the
// passes, the server, the tools); empty when all is well.
std::vector<std::string> ProblemsOf(const nlohmann::json& doc);

// The report for the lock and the status file under settings.run_dir: the human one (one
// screen) or, with json, the document with "running", "state" and "problems" added. Returns
// the exit status.
int RunStatusCommand(bool json, std::ostream& out, std::ostream& err);

// The human report of a document for an agent that runs (pid) or not (0), at now.
std::string StatusReport(const nlohmann::json& doc, std::int64_t pid, status::Seconds now);

}  // namespace monitor::agent
