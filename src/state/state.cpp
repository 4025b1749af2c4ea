/*
 * Defines the process-wide state as separate Guarded values and atomics, so no two of them change
 * as one step. The port texts live in the unnamed namespace: other files read them through const
 * references and write through the setters. PortTextOf and SetPortText pick a text by its PortText
 * value, which lets a port table row name its texts.
 */
#include "state/state.h"

#include <utility>

#include "nat/nat.h"
#include "platform/text.h"

namespace monitor {

Guarded<std::string> DeviceId;
Guarded<std::shared_ptr<nat::Gateway>> Nats;
std::atomic<std::int64_t> IP_COUNT{0};
Guarded<std::vector<std::string>> Address;
Guarded<Rspon> Resp;
namespace {
Guarded<std::string> ssh_port_str;
Guarded<std::string> swarm_port_str;
Guarded<std::string> swarm_port_str_change;
Guarded<std::string> api_port_str;
Guarded<std::string> api_port_str_change;
}  // namespace
// Each reference is bound to its variable above, so it shows what the setter last stored.
const Guarded<std::string>& Ssh_port_str = ssh_port_str;
const Guarded<std::string>& Swarm_Port_str = swarm_port_str;
const Guarded<std::string>& Swarm_Port_str_change = swarm_port_str_change;
const Guarded<std::string>& Api_port_str = api_port_str;
const Guarded<std::string>& Api_port_str_change = api_port_str_change;
std::atomic<bool> Flag_port_mapping{false};
std::atomic<std::int64_t> One_Times{1};
Guarded<platform::ContextPtr> ctx;
std::atomic<std::int64_t> Chang_Red{0};
std::atomic<std::int64_t> Chang_green_net{0};
std::atomic<bool> Flag{false};
std::atomic<bool> Flag_net{false};

void SetSsh_port_str(std::string text) {
  ssh_port_str.Set(std::move(text));
}
void SetSwarm_Port_str(std::string text) {
  swarm_port_str.Set(std::move(text));
}
void SetSwarm_Port_str_change(std::string text) {
  swarm_port_str_change.Set(std::move(text));
}
void SetApi_port_str(std::string text) {
  api_port_str.Set(std::move(text));
}
void SetApi_port_str_change(std::string text) {
  api_port_str_change.Set(std::move(text));
}

// kNone gives an empty string, so PlainPorts leaves gateway_port empty.
std::string PortTextOf(PortText which) {
  switch (which) {
    case PortText::kNone:
      return {};
    case PortText::kSsh:
      return Ssh_port_str.Get();
    case PortText::kSwarm:
      return Swarm_Port_str.Get();
    case PortText::kSwarmChange:
      return Swarm_Port_str_change.Get();
    case PortText::kApi:
      return Api_port_str.Get();
    case PortText::kApiChange:
      return Api_port_str_change.Get();
  }
  // Reached when no case matches, so that the function still returns a value.
  return {};
}

// The text for kNone is dropped. Only the named text changes: kSwarm leaves kSwarmChange as it
// was.
void SetPortText(PortText which, std::string text) {
  switch (which) {
    case PortText::kNone:
      return;
    case PortText::kSsh:
      return SetSsh_port_str(std::move(text));
    case PortText::kSwarm:
      return SetSwarm_Port_str(std::move(text));
    case PortText::kSwarmChange:
      return SetSwarm_Port_str_change(std::move(text));
    case PortText::kApi:
      return SetApi_port_str(std::move(text));
    case PortText::kApiChange:
      return SetApi_port_str_change(std::move(text));
  }
}

// Cleans a copy at each call; DeviceId keeps its text as stored.
std::string DeviceSerNum() {
  return platform::CleanText(DeviceId.Get());
}

// Case matters: K7M and K7M01 match, k7m01 and K7 do not.
bool IsK7M(std::string_view serial) {
  return serial.size() >= 3 && serial.substr(0, 3) == "K7M";
}

}  // namespace monitor
