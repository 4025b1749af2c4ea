// The light job: every 3 seconds one LED command for each LED, showing the requests.
#pragma once

#include <cstdint>

namespace monitor::agent {

// What one run does with one LED: the state its command sets, the blink phase it leaves
// (set after the command, whatever came of it) and the alarm a failed command raises.
struct LedStep {
  int state = 0;
  bool phase_after = false;
  const char* alarm = "";
};

// The system LED from its request (Chang_Red) and blink phase (Flag).
LedStep SystemLedStep(std::int64_t request, bool phase);
// The network LED from its request (Chang_green_net) and blink phase (Flag_net). A run
// decides it once the system LED's command has ended, so it sees a request raised meanwhile.
LedStep NetworkLedStep(std::int64_t request, bool phase);

// One step of both LEDs.
void UpdateLights();
// Starts the scheduler that runs UpdateLights at every whole second that is a multiple of 3.
void StartLightScheduler();

}  // namespace monitor::agent
