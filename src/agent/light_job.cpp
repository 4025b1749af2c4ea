#include "agent/light_job.h"

#include <exception>
#include <string>

#include "agent/liveness.h"
#include "platform/cron.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "probes/alarms.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/state.h"
#include "state/status.h"
#include "wire/alarm.h"

namespace monitor::agent {
namespace {

// The alarm names the server knows the LED failures by. They name the device's own tool path,
// whatever folder a test or the simulated world puts the tools in; the "--sys 0" one names no
// command at all.
constexpr const char* kSys0Alarm = probes::kRunFailed;
constexpr const char* kSys1Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 1";
constexpr const char* kSys2Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 2";
constexpr const char* kNet0Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 0";
constexpr const char* kNet1Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 1";

// Runs one LED command as decided, sets the phase whatever came of it, and reports a failure.
void Apply(const char* led, status::Light light, const LedStep& step, std::atomic<bool>& phase,
           const std::string& serial) {
  auto result = runner::RunShell(runner::commands::GpioLine(led, step.state), runner::Capture::Both);
  phase = step.phase_after;
  status::LedCommanded(light, step.state, result.error);
  if (!result.ok()) wire::Report(step.alarm, *result.error, serial, *result.error);
}

}  // namespace

LedStep SystemLedStep(std::int64_t request, bool phase) {
  if (!phase) return {0, true, kSys0Alarm};
  if (request == 1) return {2, false, kSys2Alarm};
  return {1, false, kSys1Alarm};
}

LedStep NetworkLedStep(std::int64_t request, bool phase) {
  if (request != 0 || phase) return {0, false, kNet0Alarm};
  return {1, true, kNet1Alarm};
}

void UpdateLights() {
  const std::string serial = DeviceSerNum();
  Apply("--sys", status::Light::kSystem, SystemLedStep(Chang_Red, Flag), Flag, serial);
  Apply("--net", status::Light::kNetwork, NetworkLedStep(Chang_green_net, Flag_net), Flag_net, serial);
}

void StartLightScheduler() {
  auto parsed = platform::cron::Parse(timing.light_schedule);
  if (!parsed.value) {
    platform::log::Err("light schedule refused: " + parsed.error.value_or("") + "\n");
    return;
  }
  static agent::FailureStreak streak("light job", timing.failed_light_runs_for_restart);
  // The scheduler and its runs are the light job for the watchdog.
  platform::progress::Member member(platform::progress::Activity::kLights);
  platform::cron::Start(
      parsed.value,
      [] {
        try {
          UpdateLights();
          streak.Succeeded();
        } catch (const std::exception& e) {
          streak.Failed(e.what());
        }
      },
      [] { streak.Failed("a run could not be started"); });
}

}  // namespace monitor::agent
