// The light job: every 3 seconds one LED command for each LED, showing the requests.
#pragma once

namespace monitor::lights {

// One step of both LEDs.
void UpdateLights();
// Starts the scheduler that runs UpdateLights at every whole second that is a multiple of 3.
void StartLightScheduler();

}  // namespace monitor::lights
