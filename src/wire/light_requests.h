// The light requests: how any part of the agent asks the two LEDs to show an alarm.
#pragma once

#include <cstdint>

namespace monitor::wire {

// With flag 2, raises the system LED alarm request. sys is not looked at.
void SetSystemLight(std::int64_t sys, std::int64_t flag);
// With flag 1, raises the network and the system LED alarm requests; any other flag clears
// the network request only.
void SetNetworkLight(std::int64_t flag);
// Both requests cleared, once a pass, by the supervision cycle.
void ClearRequests();

}  // namespace monitor::wire
