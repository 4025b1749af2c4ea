#include "state/state.h"

#include "nat/nat.h"
#include "platform/text.h"

namespace monitor {

Guarded<std::string> DeviceId;
Guarded<std::shared_ptr<nat::Gateway>> Nats;
std::atomic<std::int64_t> IP_COUNT{0};
Guarded<std::vector<std::string>> Address;
Guarded<Rspon> Resp;
Guarded<std::string> Ssh_port_str;
Guarded<std::string> Swarm_Port_str;
Guarded<std::string> Swarm_Port_str_change;
Guarded<std::string> Api_port_str;
Guarded<std::string> Api_port_str_change;
std::atomic<bool> Flag_port_mapping{false};
std::atomic<std::int64_t> One_Times{1};
Guarded<platform::ContextPtr> ctx;
std::atomic<std::int64_t> Chang_Red{0};
std::atomic<std::int64_t> Chang_green_net{0};
std::atomic<bool> Flag{false};
std::atomic<bool> Flag_net{false};

std::string DeviceSerNum() {
  return platform::CleanText(DeviceId.Get());
}

bool IsK7M(std::string_view serial) {
  return serial.size() >= 3 && serial.substr(0, 3) == "K7M";
}

}  // namespace monitor
