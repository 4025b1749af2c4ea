// The process-wide settings and intervals. Initialised from the build; the agent never
// changes them. Tests may overwrite fields before they run code: that is the only seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace monitor {

struct Settings {
  std::string server_address;  // management server IPv4, dotted decimal
  std::uint16_t device_port;   // 6012: device records, alarms, version checks
  std::uint16_t node_port;     // 6016: IPFS node records and the firewall tactics
  std::string reachability_host;
  std::string bootstrap_peer_address;
  std::string bootstrap_peer_id;
  std::string tactics_token;
  std::string tactics_equipment_id;
  std::string tactics_operation;
  std::string root;                // put before "/opt/tool/", "/opt/storage/download/", "/usr/bin/ipfs"
  std::string igd_url;             // UPnP root description to use instead of SSDP; empty: discover
  std::string natpmp_gateway;      // NAT-PMP gateway instead of the default route's; empty: default route
  std::string run_dir;             // root + "/run/velmor-monitor": the agent's lock and status file
  std::string version;             // the agent's version, e.g. "2.0.3"
  std::string release_date;        // e.g. "2022-06-02"
  std::uint16_t ssdp_port = 1900;  // where SSDP searches go (tests answer them on a port of their own)
  // The kernel's list of the device's IPv6 addresses, of which a global one gets the swarm
  // port's pinhole (tests name a list of their own).
  std::string ipv6_address_list = "/proc/net/if_inet6";
  // The kernel's IPv6 routes: the default one's gateway is where a router whose description
  // was read over IPv4 is asked for the pinhole (it opens one only for the address that asks).
  std::string ipv6_route_list = "/proc/net/ipv6_route";
};

struct Timing {
  using ms = std::chrono::milliseconds;
  ms network_wait{3000};                   // between failed reachability checks at start-up
  ms settle{10000};                        // after the network answers at start-up
  ms pass_pause{20000};                    // after each supervision pass
  ms pass_deadline{35000};                 // the pass context's deadline
  int reachability_checks{3};              // per pass, before the network counts as out
  int mapping_tries{5};                    // tries per port mapping before its alarm
  ms mapping_retry{1000};                  // after each failed mapping try
  std::chrono::seconds mapping_lease{30};  // asked for with every port mapping
  ms dial{5000};                           // connect time-out and whole-exchange deadline of a server request
  ms tactics_limit{30000};                 // whole allow-list request
  ms command_limit{120000};                // any device command
  ms fetch_limit{90000};                   // the IPFS image fetch
  ms update_script_limit{1800000};         // the OS update script
  ms nat_discovery{10000};                 // whole gateway search
  ms nat_soap{5000};                       // one UPnP SOAP exchange
  ms natpmp_request{2000};                 // one NAT-PMP request
  ms shutdown_budget{10000};               // the signal shutdown, from its line to the exit
  ms command_end_grace{1000};              // at the exit: SIGTERM to SIGKILL for a running command,
  ms update_script_end_grace{5000};        // and for the update script, ended last
  ms progress_gap{120000};                 // longest an activity may work outside a bounded wait (or
                                           // overrun one's bound) and still count as making progress
  // Five failed passes in a row are about two minutes (with the 20-second pause) in which the
  // cycle reported nothing and kept no mapping: longer than a passing shortage lasts (a burst of
  // descriptors or threads held by hung tools is cut at the command limit), short enough that a
  // process which can no longer work is replaced soon.
  int failed_passes_for_restart{5};
  // The light job's cron expression: every 3 s, at the whole seconds that are multiples of 3.
  std::string light_schedule{"*/3 * * * * ?"};
  // Twenty runs are a minute of dark or frozen LEDs (a run every 3 s): the light job then asks
  // for a restart, as the supervision cycle does after about two minutes.
  int failed_light_runs_for_restart{20};
};

extern Settings settings;
extern Timing timing;

}  // namespace monitor
