// The request procedure shared by every request to the management server but the tactics
// request: the endpoint table, the headers, the 5-second dialer, and the LED alarms on a
// transport failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"

namespace monitor::server {

enum class Endpoint {
  AlarmReport,     // POST 6012 /api/v1/alarm_info
  FacilityUpdate,  // POST 6012 /api/v1/facility/update
  NodeInfoUpdate,  // PUT  6016 /api/cloud/v1/up_node_info
  DevopsInfo,      // GET  6012 /api/v1/getDevopsInfo/<serial>
  VersionCheck,    // GET  6012 /api/v1/check_version/<soft type>   (no Content-Type)
  NodeInfoQuery,   // GET  6016 /api/cloud/v1/getNodeInfo/<peer id>  (no LED alarms)
};

struct Reply {
  bool built = true;                           // false: the request could not be built; nothing sent
  std::optional<std::string> transport_error;  // set: no response
  int status = 0;
  std::string body;                       // read only for endpoints whose reply is used
  std::optional<std::string> body_error;  // the body read failed part-way
};

// Sends one request by the procedure. context: the pass context for the node info update,
// none for the others (the process's background context). A context whose deadline has
// passed fails at once without connecting.
Reply Send(Endpoint endpoint, std::string_view path_param, std::optional<std::string> body,
           const platform::ContextPtr& context = nullptr);

}  // namespace monitor::server
