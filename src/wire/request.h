// The request procedure shared by every request to the management server but the tactics
// request: the endpoint table, the headers, the 5-second dialer, and the LED alarms on a
// transport failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"

namespace monitor::wire {

enum class Endpoint {
  AlarmReport,     // POST 6012 /api/v1/alarm_info
  FacilityUpdate,  // POST 6012 /api/v1/facility/update
  NodeInfoUpdate,  // PUT  6016 /api/cloud/v1/up_node_info
  DevopsInfo,      // GET  6012 /api/v1/getDevopsInfo/<serial>
  VersionCheck,    // GET  6012 /api/v1/check_version/<soft type>   (no Content-Type)
  NodeInfoQuery,   // GET  6016 /api/cloud/v1/getNodeInfo/<peer id>  (no LED alarms)
};

// The failure of a request that could not be built (a path parameter that makes the URL
// invalid): nothing was sent and no LED alarm raised.
inline constexpr std::string_view kNotBuilt = "request not built: the path parameter makes the URL invalid";

struct Reply {
  // Set when nothing usable came back: kNotBuilt, or the transport failure's text (no response).
  std::optional<std::string> error;
  int status = 0;
  std::string body;                       // read only for endpoints whose reply is used
  std::optional<std::string> body_error;  // the body read failed part-way

  bool ok() const { return !error; }
  bool built() const { return error != kNotBuilt; }
};

// Sends one request by the procedure, within context: the pass context for the node info
// update, none for the others (no deadline, never cancelled). A context whose deadline has
// passed fails at once without connecting; its cancel ends the exchange.
Reply Send(Endpoint endpoint, std::string_view path_param, std::optional<std::string> body,
           const platform::Context& context = {});

}  // namespace monitor::wire
