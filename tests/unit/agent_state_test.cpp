// The test helper for the agent state: whatever a test changes, every process-wide variable is
// as it was once the helper is gone.
#include "support/agent_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <tuple>

#include "platform/context.h"
#include "state/settings.h"
#include "state/state.h"

namespace monitor {
namespace {

// Each variable in a form that compares whole (the gateway and the context by the object held).
auto Snapshot() {
  return std::make_tuple(settings.server_address, settings.ssdp_port, timing.pass_pause,
                         timing.light_schedule, DeviceId.Get(), Nats.Get().use_count(), IP_COUNT.load(),
                         Address.Get(), Resp.Get().Datas.IPFS_ID, Ssh_port_str.Get(), Swarm_Port_str.Get(),
                         Swarm_Port_str_change.Get(), Api_port_str.Get(), Api_port_str_change.Get(),
                         Flag_port_mapping.load(), One_Times.load(), ctx.Get(), Chang_Red.load(),
                         Chang_green_net.load(), Flag.load(), Flag_net.load());
}

TEST(SavedAgentState, PutsBackEveryVariableTheTestChanged) {
  const auto before = Snapshot();
  {
    testing::SavedAgentState saved;
    settings.server_address = "192.0.2.7";
    settings.ssdp_port = 1901;
    timing.pass_pause = std::chrono::milliseconds(1);
    timing.light_schedule = "* * * * * ?";
    DeviceId.Set("SN-CHANGED\n");
    // A handle that owns something without being a gateway: enough to see it let go.
    Nats.Set(std::shared_ptr<nat::Gateway>(std::make_shared<int>(0), nullptr));
    IP_COUNT = 7;
    Address.Set({"192.0.2.1", "192.0.2.2"});
    Resp.Set(Rspon{Datas{"QmChanged", "HD", "192.0.2.3", 3}});
    SetSsh_port_str("12222");
    SetSwarm_Port_str("14001");
    SetSwarm_Port_str_change("14001");
    SetApi_port_str("15001");
    SetApi_port_str_change("15001");
    Flag_port_mapping = !Flag_port_mapping.load();
    One_Times = 9;
    ctx.Set(platform::ContextWithTimeout(std::chrono::seconds(5)));
    Chang_Red = 1;
    Chang_green_net = 1;
    Flag = !Flag.load();
    Flag_net = !Flag_net.load();
    ASSERT_NE(Snapshot(), before);
  }
  EXPECT_EQ(Snapshot(), before);
}

}  // namespace
}  // namespace monitor
