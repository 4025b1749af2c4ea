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
  options.discovery = timing.nat_discovery;
  options.soap = timing.nat_soap;
  options.natpmp_request = timing.natpmp_request;
  options.user_agent = UserAgent();
  return options;
}

}  // namespace monitor
