// Inside the UPnP back-ends: the HTTP exchange with the router and the SOAP action on it, each
// ended by the clock or the cancel, and how an action failed in the words every UPnP text
// uses. The mapping back-end (upnp.cpp) and the IPv6 firewall (upnp_pinholes.cpp) share it.
// Not for use outside src/nat/.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nat/backend.h"
#include "nat/parse.h"
#include "platform/context.h"

namespace monitor::nat::detail::upnp {

// How one HTTP exchange with the router ended, told by the clock and the cancel rather
// than by the transport's failure text.
struct Fetched {
  Fault fault = Fault::kRefused;
  int status = 0;
  std::string body;
};

// The gateway's service as its root description names it.
struct Igd {
  std::string control_url;
  std::string service_type;
  std::string host;          // the gateway's address, as its control URL names it
  std::string lan_address;   // the device's address towards the gateway
  bool v2 = false;           // WANIPConnection:2 offers AddAnyPortMapping
  std::string user_agent;    // sent with every exchange
  std::string firewall_url;  // the IPv6 firewall service's control URL; empty: none offered
};

struct Soap {
  Fault fault = Fault::kRefused;  // kNone: a reply with a code
  int code = 0;                   // UPNPCOMMAND_SUCCESS or the router's error code
  parse::SoapReply reply;
};

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// "UPnP <action>: error <code> <miniupnpc's text for it>".
std::string Failure(const std::string& action, int code);
// "UPnP <action>: no answer within <limit>".
std::string Silent(const std::string& action, std::chrono::milliseconds limit);

// One GET or POST to url, its answer's body read up to cap.
Fetched HttpCall(const std::string& url, const std::string& method, std::optional<std::string> body,
                 std::vector<std::pair<std::string, std::string>> headers, std::size_t cap,
                 const std::string& user_agent, const platform::Context& context);

// One SOAP action's exchange; soap_action is the header's value, quotes included.
// local_address: the address it leaves from; empty: the kernel's choice.
Fetched Post(const parse::HttpUrl& at, const std::string& soap_action, std::string body, const Igd& igd,
             const Bound& bound, const std::string& local_address = {});

// An action of the gateway's WAN connection service, and its outcome.
Soap Call(const Igd& igd, const std::string& action, const SoapArgs& args, const Bound& bound);

// The answer of an exchange that did not come back with a code.
std::optional<Answer> Unanswered(const Soap& soap, const std::string& action, const Bound& bound);

// A failed action: the router's own error code, or how the exchange failed (the text names
// miniupnpc's HTTP error for all of those, as it always has). Its code: the UPnP error code,
// 0 for an HTTP error that carries none.
Answer Failed(const Soap& soap, const std::string& action);

}  // namespace monitor::nat::detail::upnp
