#include "wire/request.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/status.h"
#include "wire/light_requests.h"

namespace monitor::wire {
namespace {

using Clock = std::chrono::steady_clock;

struct Row {
  Endpoint endpoint;
  const char* method;
  std::uint16_t Settings::*port;
  const char* path;
  bool content_type;  // the version check sends none
  bool read_reply;    // the senders leave the reply unread
  bool led_alarms;    // the node-info query raises none
};

// Every endpoint of the management server but the tactics request (reach/firewall.cpp).
constexpr Row kRows[] = {
    {Endpoint::AlarmReport, "POST", &Settings::device_port, "/api/v1/alarm_info", true, false, true},
    {Endpoint::FacilityUpdate, "POST", &Settings::device_port, "/api/v1/facility/update", true, false, true},
    {Endpoint::NodeInfoUpdate, "PUT", &Settings::node_port, "/api/cloud/v1/up_node_info", true, false, true},
    {Endpoint::DevopsInfo, "GET", &Settings::device_port, "/api/v1/getDevopsInfo/", true, true, true},
    {Endpoint::VersionCheck, "GET", &Settings::device_port, "/api/v1/check_version/", false, true, true},
    {Endpoint::NodeInfoQuery, "GET", &Settings::node_port, "/api/cloud/v1/getNodeInfo/", true, true, false},
};

const Row& RowOf(Endpoint endpoint) {
  return *std::find_if(std::begin(kRows), std::end(kRows),
                       [&](const Row& r) { return r.endpoint == endpoint; });
}

// A parameter is appended as it is; one that would make the URL invalid (a byte outside
// printable ASCII, a "%" that starts no escape) means the request cannot be built.
bool CanAppend(std::string_view param) {
  for (std::size_t i = 0; i < param.size(); ++i) {
    auto c = static_cast<unsigned char>(param[i]);
    if (c < 0x21 || c > 0x7e) return false;
    if (c == '%') {
      if (i + 2 >= param.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(param[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(param[i + 2])))
        return false;
    }
  }
  return true;
}

// The exchange's outcome for the status file: a reply outside 2xx, or one whose body broke
// off, is a failure too.
void Tell(const Row& row, const Reply& reply) {
  std::optional<std::string> error = reply.error;
  if (!error && (reply.status < 200 || reply.status > 299))
    error = "HTTP status " + std::to_string(reply.status);
  if (!error && reply.body_error) error = *reply.body_error;
  status::ServerAnswered(std::string(row.method) + " " + row.path, error);
}

void RaiseTransportAlarms(const Row& row) {
  if (!row.led_alarms) return;
  wire::SetNetworkLight(1);
  wire::SetSystemLight(0, 2);
}

}  // namespace

namespace {

Reply SendByRow(const Row& row, std::string_view path_param, std::optional<std::string> body,
                const platform::Context& context) {
  Reply reply;
  if (!CanAppend(path_param)) {
    reply.error = std::string(kNotBuilt);
    return reply;
  }

  platform::http::Request request;
  request.method = row.method;
  request.host = settings.server_address;
  request.port = settings.*row.port;
  request.target = std::string(row.path) + std::string(path_param);
  // A fragment names a place in the document and never goes on the wire.
  if (auto hash = request.target.find('#'); hash != std::string::npos) request.target.erase(hash);
  if (row.content_type) request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("cache-control", "no-cache");
  request.headers.emplace_back("Connection", "close");
  request.body = std::move(body);

  const auto now = Clock::now();
  if (context.Deadline() <= now) {
    reply.error = "context deadline exceeded";
    RaiseTransportAlarms(row);
    return reply;
  }

  // The dialer: a connect time-out and one absolute deadline from the start of the dial that
  // bounds sending, the headers and the whole body; a pass context may end it sooner.
  platform::http::Options options;
  options.connect_timeout = timing.dial;
  options.context = context.WithDeadline(now + timing.dial);
  options.read_body = row.read_reply;
  options.use_env_proxy = false;
  options.user_agent = UserAgent();

  auto result = platform::http::Exchange(request, options);
  if (!result.ok()) {
    reply.error = std::move(result.error);
    RaiseTransportAlarms(row);
    return reply;
  }
  reply.status = result.value.status;
  reply.body = std::move(result.value.body);
  reply.body_error = std::move(result.value.body_error);
  return reply;
}

}  // namespace

Reply Send(Endpoint endpoint, std::string_view path_param, std::optional<std::string> body,
           const platform::Context& context) {
  const Row& row = RowOf(endpoint);
  Reply reply = SendByRow(row, path_param, std::move(body), context);
  Tell(row, reply);
  return reply;
}

}  // namespace monitor::wire
