// A cron-style scheduler with a seconds field, in local time. Each due run starts on a task of
// its own; a run that comes due while the job's previous run is still going is skipped.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace monitor::platform::cron {

// A parsed schedule: six fields (second minute hour day-of-month month day-of-week) with
// "*", "?", numbers, ranges, lists and steps, or a predefined descriptor ("@every 5s",
// "@hourly", ...).
class Schedule;

// value: the schedule, none when the expression is refused (error says why).
Result<std::shared_ptr<const Schedule>> Parse(std::string_view expression);

// The first activation strictly after t, in local time; none if there is none.
std::optional<std::chrono::system_clock::time_point> Next(const Schedule& schedule,
                                                          std::chrono::system_clock::time_point t);

// Starts a scheduler thread that runs job at every activation of schedule, for the rest of
// the process, working for the caller's activity (see progress.h). missed (if given) is called on the
// scheduler's thread for each due run that could not be started.
void Start(std::shared_ptr<const Schedule> schedule, std::function<void()> job,
           std::function<void()> missed = {});

}  // namespace monitor::platform::cron
