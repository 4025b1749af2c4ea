/*
 * Copies the current globals settings and timing into values the caller owns. Nothing is locked
 * here, so no field may be written while either function runs.
 */
#include "state/options.h"

#include "state/settings.h"

namespace monitor {

std::string UserAgent() {
  return "velmor-monitor/" + settings.version;
}

nat::Options NatOptions() {
  nat::Options options;
  options.root_url = settings.igd_url;
  options.natpmp_gateway = settings.natpmp_gateway;
  options.ssdp_port = settings.ssdp_port;
  options.discovery = timing.nat_discovery;
  options.soap = timing.nat_soap;
  options.natpmp_request = timing.natpmp_request;
  options.user_agent = UserAgent();
  options.ipv6_route_list = settings.ipv6_route_list;
  return options;
}

}  // namespace monitor
