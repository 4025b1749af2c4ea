// The agent state: the process-wide variables through which the subsystems share what the
// agent knows. Flags and integers are atomics; texts, lists, records and handles are read
// and written whole under their own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/guarded.h"
#include "state/records.h"

namespace monitor {

namespace nat {
class Gateway;
}

using platform::Guarded;

// The variables, one row each: X(type, name, initial value). The rows declare them here and
// define them in state.cpp, and the tests' SavedAgentState (tests/support/agent_state.h) saves
// and puts back every row by itself: adding a variable is adding its row.
#define MONITOR_AGENT_VARIABLES(X)                                                           \
  X(Guarded<std::string>, DeviceId, {})               /* device-id tool output, unchanged */ \
  X(Guarded<std::shared_ptr<nat::Gateway>>, Nats, {}) /* router gateway, or none */          \
  X(std::atomic<std::int64_t>, IP_COUNT, {0})         /* server's default network count */   \
  X(Guarded<std::vector<std::string>>, Address, {})   /* server's external addresses */      \
  X(Guarded<Rspon>, Resp, {})                         /* last devops-info reply */           \
  X(std::atomic<bool>, Flag_port_mapping, {false})                                           \
  X(std::atomic<std::int64_t>, One_Times, {1})                                               \
  X(Guarded<platform::ContextPtr>, ctx, {})          /* current pass context, or none */     \
  X(std::atomic<std::int64_t>, Chang_Red, {0})       /* system LED alarm request */          \
  X(std::atomic<std::int64_t>, Chang_green_net, {0}) /* network LED alarm request */         \
  X(std::atomic<bool>, Flag, {false})                /* system LED blink phase */            \
  X(std::atomic<bool>, Flag_net, {false})            /* network LED blink phase */

// The port texts, one row each: X(text, its setter, its PortText). They are read here and
// written only through the setter named after each, so a search for a text's name finds every
// place that writes it. Saved and put back by SavedAgentState as the variables are.
#define MONITOR_PORT_TEXTS(X)                                      \
  X(Ssh_port_str, SetSsh_port_str, kSsh)                           \
  X(Swarm_Port_str, SetSwarm_Port_str, kSwarm)                     \
  X(Swarm_Port_str_change, SetSwarm_Port_str_change, kSwarmChange) \
  X(Api_port_str, SetApi_port_str, kApi)                           \
  X(Api_port_str_change, SetApi_port_str_change, kApiChange)

#define MONITOR_DECLARE_VARIABLE(type, name, initial) extern type name;
MONITOR_AGENT_VARIABLES(MONITOR_DECLARE_VARIABLE)
#undef MONITOR_DECLARE_VARIABLE

#define MONITOR_DECLARE_PORT_TEXT(text, setter, which) \
  extern const Guarded<std::string>& text;             \
  void setter(std::string value);
MONITOR_PORT_TEXTS(MONITOR_DECLARE_PORT_TEXT)
#undef MONITOR_DECLARE_PORT_TEXT

inline constexpr std::int64_t Network = 1;  // never written

// A port text by name, for the rows of the port table (state/ports.h).
#define MONITOR_PORT_TEXT_NAME(text, setter, which) which,
enum class PortText { kNone, MONITOR_PORT_TEXTS(MONITOR_PORT_TEXT_NAME) };
#undef MONITOR_PORT_TEXT_NAME
// The text; empty for kNone.
std::string PortTextOf(PortText which);
// Through the text's setter; nothing for kNone.
void SetPortText(PortText which, std::string text);

// Device_ser_num, derived afresh from DeviceId.
std::string DeviceSerNum();
// The K7M model: at least three characters, the first three "K7M".
bool IsK7M(std::string_view serial);

}  // namespace monitor
