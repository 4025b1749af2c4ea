// The router's SOAP control actions, as miniupnpc sends them.
#include <map>

#include "sim/router/router.h"

namespace monitor::sim {
namespace {

// Answers the SOAP actions of the WAN connection service from the shared mapping table. Soap
// copies the arguments into the request record and lets a planned fault silence, delay or replace
// the answer before it locks the mutex, expires old mappings and picks the action by name. An add
// passes argument, conflict and port checks, then the lease cap, before it is stored under its
// protocol and external port. Successful answers are built from escaped name and value pairs,
// failures from a UPnP error code with status 500.
const std::map<int, std::string>& Descriptions() {
  static const std::map<int, std::string> table{
      {401, "Invalid Action"},
      {402, "Invalid Args"},
      {501, "Action Failed"},
      {606, "Action not authorized"},
      {713, "SpecifiedArrayIndexInvalid"},
      {714, "NoSuchEntryInArray"},
      {716, "WildCardNotPermittedInExtPort"},
      {718, "ConflictInMappingEntry"},
      {725, "OnlyPermanentLeasesSupported"},
      {728, "NoPortMapsAvailable"},
  };
  return table;
}

std::string Unescape(std::string text) {
  static const std::pair<const char*, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  // One pass that never rescans its output: "&amp;lt;" becomes "&lt;", not "<". An unknown entity
  // is copied as it stands.
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        if (text.compare(i, std::char_traits<char>::length(entity), entity) == 0) {
          out += c;
          i += std::char_traits<char>::length(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Quotes stay as they are, since the result is used as element text and not in attributes.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// The text of <name>…</name> in a SOAP body (element names are unqualified there).
std::string Arg(const std::string& body, const std::string& name) {
  // Absent and empty elements both give an empty string; where the difference matters, as for the
  // lease, Soap looks for the tag itself.
  auto open = body.find("<" + name + ">");
  if (open == std::string::npos) return {};
  open += name.size() + 2;
  auto close = body.find("</" + name + ">", open);
  if (close == std::string::npos) return {};
  return Unescape(body.substr(open, close - open));
}

std::int64_t Number(const std::string& text) {
  // Anything but 1 to 10 digits is -1, so a negative result means bad input and stoll cannot
  // overflow.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoll(text);
}

std::string Envelope(const std::string& inner) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

std::string Answer(const std::string& action, const std::string& service,
                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string inner = "<u:" + action + "Response xmlns:u=\"" + service + "\">";
  // Values are escaped here, names are not. An empty list gives an empty response element, as
  // AddPortMapping needs.
  for (const auto& [name, value] : values) inner += "<" + name + ">" + Escape(value) + "</" + name + ">";
  return Envelope(inner + "</u:" + action + "Response>");
}

std::string ErrorBody(int code) {
  auto it = Descriptions().find(code);
  std::string text = it == Descriptions().end() ? "Error" : it->second;
  return Envelope(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + text +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

}  // namespace

std::string Router::Soap(const std::string& action, const std::string& body, int* status,
                         RouterRequest* request) {
  const std::string service =
      "urn:schemas-upnp-org:service:WANIPConnection:" + std::to_string(options_.igd_version);
  auto fail = [&](int code) {
    *status = 500;
    request->outcome = "error " + std::to_string(code);
    return ErrorBody(code);
  };
  request->outcome = "ok";
  request->protocol = Arg(body, "NewProtocol");
  request->external_port = std::max<std::int64_t>(0, Number(Arg(body, "NewExternalPort")));
  request->internal_port = std::max<std::int64_t>(0, Number(Arg(body, "NewInternalPort")));
  request->internal_client = Arg(body, "NewInternalClient");
  request->description = Arg(body, "NewPortMappingDescription");
  if (body.find("<NewLeaseDuration>") != std::string::npos)
    request->lease = Number(Arg(body, "NewLeaseDuration"));

  Operation operation = Operation::kAny;
  if (action == "GetExternalIPAddress") operation = Operation::kAddress;
  if (action == "AddPortMapping" || action == "AddAnyPortMapping") operation = Operation::kAdd;
  if (action == "DeletePortMapping") operation = Operation::kDelete;
  if (action == "GetSpecificPortMappingEntry") operation = Operation::kRead;
  std::optional<Fault> fault;
  if (operation != Operation::kAny) fault = TakeFault(request->via, operation, request->internal_port);
  if (fault && fault->kind == Fault::Kind::kSilence) {
    request->outcome = "silence";
    WaitSilently();
    *status = 500;
    return {};
  }
  if (fault && fault->kind == Fault::Kind::kError) return fail(fault->code);
  if (fault && fault->kind == Fault::Kind::kTrickle) {
    request->outcome = "trickle";
    *status = -std::max(1, fault->code);  // the caller sends the trickle
    return {};
  }
  if (fault && fault->kind == Fault::Kind::kSlow && !Pause(std::chrono::milliseconds(fault->code))) {
    request->outcome = "silence";
    *status = 500;
    return {};
  }
  bool port_zero = fault && fault->kind == Fault::Kind::kPortZero;

  std::lock_guard lock(mutex_);
  ExpireLocked();
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  if (action == "GetStatusInfo") {
    return Answer(action, service,
                  {{"NewConnectionStatus", "Connected"},
                   {"NewLastConnectionError", "ERROR_NONE"},
                   {"NewUptime", std::to_string(uptime.count())}});
  }
  if (action == "GetConnectionTypeInfo") {
    return Answer(action, service,
                  {{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}});
  }
  if (action == "GetCommonLinkProperties") {
    return Answer(action, "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                  {{"NewWANAccessType", "Ethernet"},
                   {"NewLayer1UpstreamMaxBitRate", "1000000000"},
                   {"NewLayer1DownstreamMaxBitRate", "1000000000"},
                   {"NewPhysicalLinkStatus", "Up"}});
  }
  if (action == "GetExternalIPAddress") {
    return Answer(action, service, {{"NewExternalIPAddress", external_address_}});
  }
  if (action == "AddPortMapping" || action == "AddAnyPortMapping") {
    const bool any = action == "AddAnyPortMapping";
    if (any && options_.igd_version < 2) return fail(401);
    if (any && add_any_refusal_ != 0) return fail(add_any_refusal_);
    if (request->internal_port <= 0 || request->internal_port > 65535 || request->lease < 0 ||
        (request->protocol != "TCP" && request->protocol != "UDP") || request->internal_client.empty())
      return fail(402);
    if (request->external_port == 0 && !any) return fail(716);
    if (lease_refusal_ != 0 && request->lease != 0) return fail(lease_refusal_);
    auto key = std::make_pair(request->protocol, request->external_port);
    auto it = mappings_.find(key);
    bool taken = occupied_.count(key) != 0 ||
                 (it != mappings_.end() &&
                  (it->second.internal_client != request->internal_client || (readd_conflict_ && !any)));
    std::int64_t port = request->external_port;
    if (taken && !any) return fail(718);
    if (any && new_port_every_add_)
      port = ChurnPortLocked(request->protocol);
    else if (taken)
      port = FreePort(request->protocol, request->external_port, request->internal_client,
                      request->internal_port);
    if (port == 0) return fail(728);
    const std::int64_t kept = CappedLeaseLocked(request->lease);
    RouterMapping made{request->protocol,
                       port,
                       request->internal_client,
                       request->internal_port,
                       request->description,
                       kept,
                       "upnp"};
    if (kept > 0) made.expires = std::chrono::steady_clock::now() + std::chrono::seconds(kept);
    if (!(fault && fault->kind == Fault::Kind::kForget)) mappings_[{request->protocol, port}] = made;
    if (!any) return Answer(action, service, {});
    request->given_port = port_zero ? 0 : port;
    return Answer(action, service, {{"NewReservedPort", std::to_string(request->given_port)}});
  }
  if (action == "DeletePortMapping") {
    auto it = mappings_.find({request->protocol, request->external_port});
    if (it == mappings_.end()) return fail(714);
    // The request names the external port only: the record also tells whose mapping went.
    request->internal_port = it->second.internal_port;
    request->internal_client = it->second.internal_client;
    mappings_.erase(it);
    return Answer(action, service, {});
  }
  // Listed as routers list it: the seconds left of a finite lease.
  auto left = [](const RouterMapping& m) {
    if (m.lease == 0) return std::string("0");
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(m.expires - std::chrono::steady_clock::now());
    return std::to_string(std::max<std::int64_t>(1, (ms.count() + 999) / 1000));
  };
  if (action == "GetSpecificPortMappingEntry") {
    auto it = mappings_.find({request->protocol, request->external_port});
    if (it == mappings_.end()) return fail(714);
    const RouterMapping& m = it->second;
    return Answer(action, service,
                  {{"NewInternalPort", std::to_string(m.internal_port)},
                   {"NewInternalClient", m.internal_client},
                   {"NewEnabled", "1"},
                   {"NewPortMappingDescription", m.description},
                   {"NewLeaseDuration", left(m)}});
  }
  if (action == "GetGenericPortMappingEntry") {
    std::int64_t index = Number(Arg(body, "NewPortMappingIndex"));
    if (index < 0 || index >= static_cast<std::int64_t>(mappings_.size())) return fail(713);
    auto it = std::next(mappings_.begin(), index);
    const RouterMapping& m = it->second;
    return Answer(action, service,
                  {{"NewRemoteHost", ""},
                   {"NewExternalPort", std::to_string(m.external_port)},
                   {"NewProtocol", m.protocol},
                   {"NewInternalPort", std::to_string(m.internal_port)},
                   {"NewInternalClient", m.internal_client},
                   {"NewEnabled", "1"},
                   {"NewPortMappingDescription", m.description},
                   {"NewLeaseDuration", left(m)}});
  }
  return fail(401);
}

}  // namespace monitor::sim
