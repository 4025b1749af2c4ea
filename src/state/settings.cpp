#include "state/settings.h"

#include "settings_build.h"

namespace monitor {

Settings settings{
    .server_address = MONITOR_BUILD_SERVER_ADDRESS,
    .device_port = 6012,
    .node_port = 6016,
    .reachability_host = MONITOR_BUILD_REACHABILITY_HOST,
    .bootstrap_peer_address = MONITOR_BUILD_BOOTSTRAP_PEER_ADDRESS,
    .bootstrap_peer_id = MONITOR_BUILD_BOOTSTRAP_PEER_ID,
    .tactics_token = MONITOR_BUILD_TACTICS_TOKEN,
    .tactics_equipment_id = MONITOR_BUILD_TACTICS_EQUIPMENT_ID,
    .tactics_operation = MONITOR_BUILD_TACTICS_OPERATION,
    .root = MONITOR_BUILD_ROOT,
    .igd_url = MONITOR_BUILD_IGD_URL,
    .natpmp_gateway = MONITOR_BUILD_NATPMP_GATEWAY,
    .run_dir = MONITOR_BUILD_ROOT "/run/velmor-monitor",
    .version = MONITOR_BUILD_VERSION,
    .release_date = MONITOR_BUILD_RELEASE_DATE,
    .ssdp_port = 1900,
    .ipv6_address_list = "/proc/net/if_inet6",
    .ipv6_route_list = "/proc/net/ipv6_route",
};

// Empty braces keep the defaults written in Timing, such as 120000 ms for command_limit.
Timing timing{};

}  // namespace monitor
