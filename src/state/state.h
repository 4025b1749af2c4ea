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

extern Guarded<std::string> DeviceId;                // device-id tool output, unchanged
extern Guarded<std::shared_ptr<nat::Gateway>> Nats;  // router gateway, or none
extern std::atomic<std::int64_t> IP_COUNT;           // server's default network count
extern Guarded<std::vector<std::string>> Address;    // server's external addresses
extern Guarded<Rspon> Resp;                          // last devops-info reply
// The port texts are read here and written only through the setter named after each, so a
// search for a text's name finds every place that writes it.
extern const Guarded<std::string>& Ssh_port_str;
extern const Guarded<std::string>& Swarm_Port_str;
extern const Guarded<std::string>& Swarm_Port_str_change;
extern const Guarded<std::string>& Api_port_str;
extern const Guarded<std::string>& Api_port_str_change;
void SetSsh_port_str(std::string text);
void SetSwarm_Port_str(std::string text);
void SetSwarm_Port_str_change(std::string text);
void SetApi_port_str(std::string text);
void SetApi_port_str_change(std::string text);
extern std::atomic<bool> Flag_port_mapping;
inline constexpr std::int64_t Network = 1;  // never written
extern std::atomic<std::int64_t> One_Times;
extern Guarded<platform::ContextPtr> ctx;          // current pass context, or none
extern std::atomic<std::int64_t> Chang_Red;        // system LED alarm request
extern std::atomic<std::int64_t> Chang_green_net;  // network LED alarm request
extern std::atomic<bool> Flag;                     // system LED blink phase
extern std::atomic<bool> Flag_net;                 // network LED blink phase

// A port text by name, for the rows of the port table (state/ports.h).
enum class PortText { kNone, kSsh, kSwarm, kSwarmChange, kApi, kApiChange };
// The text; empty for kNone.
std::string PortTextOf(PortText which);
// Through the text's setter; nothing for kNone.
void SetPortText(PortText which, std::string text);

// Device_ser_num, derived afresh from DeviceId.
std::string DeviceSerNum();
// The K7M model: at least three characters, the first three "K7M".
bool IsK7M(std::string_view serial);

}  // namespace monitor
