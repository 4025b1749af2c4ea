#include "support/agent_state.h"

#include "state/state.h"

namespace monitor::testing {

SavedAgentState::SavedAgentState()
    : settings_(settings),
      timing_(timing),
      device_id_(DeviceId.Get()),
      nats_(Nats.Get()),
      ip_count_(IP_COUNT.load()),
      address_(Address.Get()),
      resp_(Resp.Get()),
      ssh_port_str_(Ssh_port_str.Get()),
      swarm_port_str_(Swarm_Port_str.Get()),
      swarm_port_str_change_(Swarm_Port_str_change.Get()),
      api_port_str_(Api_port_str.Get()),
      api_port_str_change_(Api_port_str_change.Get()),
      flag_port_mapping_(Flag_port_mapping.load()),
      one_times_(One_Times.load()),
      ctx_(ctx.Get()),
      chang_red_(Chang_Red.load()),
      chang_green_net_(Chang_green_net.load()),
      flag_(Flag.load()),
      flag_net_(Flag_net.load()),
      status_(status::Read()) {}

SavedAgentState::~SavedAgentState() {
  settings = settings_;
  timing = timing_;
  DeviceId.Set(device_id_);
  Nats.Set(nats_);
  IP_COUNT = ip_count_;
  Address.Set(address_);
  Resp.Set(resp_);
  SetSsh_port_str(ssh_port_str_);
  SetSwarm_Port_str(swarm_port_str_);
  SetSwarm_Port_str_change(swarm_port_str_change_);
  SetApi_port_str(api_port_str_);
  SetApi_port_str_change(api_port_str_change_);
  Flag_port_mapping = flag_port_mapping_;
  One_Times = one_times_;
  ctx.Set(ctx_);
  Chang_Red = chang_red_;
  Chang_green_net = chang_green_net_;
  Flag = flag_;
  Flag_net = flag_net_;
  status::Replace(status_);
}

}  // namespace monitor::testing
