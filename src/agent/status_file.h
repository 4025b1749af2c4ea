// The running agent's status file: what `velmor-monitor status` reads. One JSON object, written
// whole (to a temporary name in the same folder, then renamed) whenever something in it changed,
// at most once a second. Times are wall-clock seconds since the epoch, 0 for never.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nat/snapshot.h"
#include "platform/result.h"
#include "state/status.h"

namespace monitor::agent {

// Under settings.run_dir.
std::string LockPath();
std::string StatusPath();

// The LED alarm requests (Chang_Red, Chang_green_net) as the light job reads them.
struct LedRequests {
  std::int64_t system = 0;
  std::int64_t network = 0;
  bool operator==(const LedRequests&) const = default;
};

// The document: the record, what the router's handle holds (none: no gateway taken yet) and
// the LED requests; steady times of the handle are told as wall-clock times from the two nows.
nlohmann::json StatusDocument(const status::Record& record, const std::optional<nat::Snapshot>& router,
                              LedRequests leds, std::chrono::steady_clock::time_point steady_now,
                              status::Seconds now);

// Writes text as the file at path, mode 0644: to path + ".tmp" first, then renamed over it.
platform::Result<> WriteStatusFile(const std::string& path, const std::string& text);

// The writer: looks for a change every second and writes the file when there is one; a failed
// write is told once (until one works again) and tried again the next second.
void StartStatusWriter();

}  // namespace monitor::agent
