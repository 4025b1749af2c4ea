#include "agent/light_job.h"

#include <exception>
#include <string>

#include "agent/liveness.h"
#include "platform/cron.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "runner/commands.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "state/state.h"
#include "wire/alarm.h"

namespace monitor::lights {
namespace {

// Twenty runs are a minute of dark or frozen LEDs (a run every 3 s): the light job then asks
// for a restart, as the supervision cycle does after about two minutes.
constexpr int kFailedRunsForRestart = 20;

// The alarm names the server knows the LED failures by. They name the device's own tool path,
// whatever folder a test or the simulated world puts the tools in; the "--sys 0" one names no
// command at all.
constexpr const char* kSys0Alarm = "cmd.Run() failed with \n: ";
constexpr const char* kSys1Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 1";
constexpr const char* kSys2Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --sys 2";
constexpr const char* kNet0Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 0";
constexpr const char* kNet1Alarm = "cmd.Run() failed with : /opt/tool/velmor-gpio-set.sh --net 1";

// Runs one LED command, sets the toggle whatever came of it, and reports a failure.
void Step(const char* led, int state, std::atomic<bool>& toggle, bool toggle_after, const char* alarm,
          const std::string& serial) {
  auto result = probes::RunShell(probes::commands::GpioLine(led, state), probes::Capture::Both);
  toggle = toggle_after;
  if (result.error) server::Report(alarm, *result.error, serial, *result.error);
}

}  // namespace

void UpdateLights() {
  const std::string serial = DeviceSerNum();

  // Overlapping runs may read and flip the toggles in either order; each toggle is atomic, so
  // the worst is a repeated or skipped phase of the blink.
  if (Chang_Red == 1 && Flag) {
    Step("--sys", 2, Flag, false, kSys2Alarm, serial);
  } else if (Flag) {
    Step("--sys", 1, Flag, false, kSys1Alarm, serial);
  } else {
    Step("--sys", 0, Flag, true, kSys0Alarm, serial);
  }

  if (Chang_green_net != 0 || Flag_net) {
    Step("--net", 0, Flag_net, false, kNet0Alarm, serial);
  } else {
    Step("--net", 1, Flag_net, true, kNet1Alarm, serial);
  }
}

void StartLightScheduler() {
  auto parsed = platform::cron::Parse(timing.light_schedule);
  if (!parsed.value) {
    platform::log::Err("light schedule refused: " + parsed.error.value_or("") + "\n");
    return;
  }
  static agent::FailureStreak streak("light job", kFailedRunsForRestart);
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

}  // namespace monitor::lights
