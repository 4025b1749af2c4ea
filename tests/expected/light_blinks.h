// Blink scenarios of the LED rule: runs from the process's starting phases (both off), a light
// request raised or cleared through the setters before some of them, and the "sys net"
// commands each run gives. The rule's unit table drives them all through the step functions;
// the light job's component test drives two through the real commands.
#pragma once

#include <vector>

#include "wire/light_requests.h"

namespace monitor::testing::light_blinks {

enum Before { kNothing, kSystem, kNetwork, kClear };
struct Step {
  Before before;
  const char* commands;
};
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

inline const Scenario kNoRequests{"no requests: opposite phases",
                                  {{kNothing, "--sys 0\n--net 1\n"},
                                   {kNothing, "--sys 1\n--net 0\n"},
                                   {kNothing, "--sys 0\n--net 1\n"},
                                   {kNothing, "--sys 1\n--net 0\n"}}};
inline const Scenario kSystemRaised{"system request raised while Flag is false shows from the run after",
                                    {{kSystem, "--sys 0\n--net 1\n"},
                                     {kNothing, "--sys 2\n--net 0\n"},
                                     {kNothing, "--sys 0\n--net 1\n"},
                                     {kNothing, "--sys 2\n--net 0\n"},
                                     {kClear, "--sys 0\n--net 1\n"},
                                     {kNothing, "--sys 1\n--net 0\n"}}};
inline const Scenario kSystemCleared{"system request cleared before it shows",
                                     {{kSystem, "--sys 0\n--net 1\n"}, {kClear, "--sys 1\n--net 0\n"}}};
inline const Scenario kNetworkHeld{"network request holds the network LED at 0 and raises the system alarm",
                                   {{kNothing, "--sys 0\n--net 1\n"},
                                    {kNetwork, "--sys 2\n--net 0\n"},
                                    {kNothing, "--sys 0\n--net 0\n"},
                                    {kNothing, "--sys 2\n--net 0\n"},
                                    {kClear, "--sys 0\n--net 1\n"},
                                    {kNothing, "--sys 1\n--net 0\n"}}};

// What the step asks for before its run, through the setters.
inline void Apply(Before before) {
  if (before == kSystem) wire::SetSystemLight(0, 2);
  if (before == kNetwork) wire::SetNetworkLight(1);
  if (before == kClear) wire::ClearRequests();
}

}  // namespace monitor::testing::light_blinks
