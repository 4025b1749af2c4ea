// The router's IPv6 firewall: the IGD v2 WANIPv6FirewallControl:1 service, as the router
// daemon of the tests serves it (a pinhole only for the sender's own address and a port from
// 1024, the same pinhole asked again keeps its UniqueID and takes the new lease, a lease of
// 1 s to a day), but for an unknown UniqueID, answered 704 NoSuchEntry as the IGD has it.
// No faults yet: the router's fault list applies to its IPv4 services only.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "sim/router/router.h"

namespace monitor::sim {
namespace {

// Serves the IPv6 firewall's SOAP actions and keeps their pinholes in a table guarded by the
// router's mutex. A POST passes from the HTTP handler through the fault lookup to FirewallSoap,
// which reads the arguments, drops lapsed pinholes, then reads or changes the table; the handler
// records the request afterwards. The PCP responder stores its pinholes in the same table and
// draws ids from the same counter, so an id names one pinhole whichever service made it. In
// dual-stack mode the main HTTP server must have its port before the firewall listener starts,
// because that port is reused.
constexpr char kFirewallService[] = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
// In seconds. A longer lease is refused with 402 here, while the PCP side clamps it to the same
// figure.
constexpr std::int64_t kLeaseMax = 86400;

// <name>value</name> of a request body; none when the element is absent.
std::optional<std::string> Element(const std::string& body, const std::string& name) {
  // The tag must match exactly, so one with a prefix or an attribute counts as absent. An empty
  // element gives an empty string, which Decimal then turns into -1.
  const std::string open = "<" + name + ">", close = "</" + name + ">";
  const auto from = body.find(open);
  if (from == std::string::npos) return std::nullopt;
  const auto to = body.find(close, from + open.size());
  if (to == std::string::npos) return std::nullopt;
  return body.substr(from + open.size(), to - from - open.size());
}

// A decimal of at most 10 digits; -1 for anything else.
std::int64_t Decimal(const std::optional<std::string>& text) {
  // Ten digits at most, 9999999999, fit in 64 bits, so stoll cannot overflow. A sign or a space
  // also gives -1.
  if (!text || text->empty() || text->size() > 10 || !std::all_of(text->begin(), text->end(), ::isdigit))
    return -1;
  return std::stoll(*text);
}

// The inner text goes in unescaped: callers pass finished XML.
std::string Wrapped(const std::string& inner) {
  return std::string("<?xml version=\"1.0\"?>\r\n") +
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inner + "</s:Body></s:Envelope>\r\n";
}

std::string Fine(const std::string& action, const std::string& values) {
  return Wrapped("<u:" + action + "Response xmlns:u=\"" + kFirewallService + "\">" + values +
                 "</u:" + action + "Response>");
}

// A code outside the table still gets a full fault body, with the text "Error".
std::string Refusal(int code) {
  static const std::map<int, const char*> names{
      {401, "Invalid Action"},           {402, "Invalid Args"},
      {606, "Action not authorized"},    {702, "FirewallDisabled"},
      {703, "InboundPinholeNotAllowed"}, {704, "NoSuchEntry"},
      {705, "ProtocolNotSupported"},     {706, "InternalPortWilcardingNotAllowed"},
  };
  auto it = names.find(code);
  return Wrapped(
      "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
      "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
      std::to_string(code) + "</errorCode><errorDescription>" + (it == names.end() ? "Error" : it->second) +
      "</errorDescription></UPnPError></detail></s:Fault>");
}

// The caller holds mutex_. Nothing here runs on a timer: lapsed pinholes go when the table is next
// used.
void Expire(std::map<std::int64_t, RouterPinhole>& pinholes) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(pinholes, [&](const auto& entry) { return entry.second.expires <= now; });
}

}  // namespace

std::string Router::FirewallServiceXml() const {
  if (!options_.ipv6_firewall || options_.igd_version < 2) return {};
  // A relative URL works when the service shares the description's port. A listener on its own
  // port needs an absolute one, with the IPv6 address in brackets and the port that
  // StartFirewallHttp stored.
  const std::string control = options_.firewall_address.empty() || options_.firewall_dual_stack
                                  ? std::string("/ctl/IP6FCtl")
                                  : "http://[" + options_.firewall_address +
                                        "]:" + std::to_string(firewall_port_.load()) + "/ctl/IP6FCtl";
  return std::string("<service><serviceType>") + kFirewallService +
         "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPv6Firewall1</serviceId>"
         "<SCPDURL>/WANIP6FC.xml</SCPDURL><controlURL>" +
         control +
         "</controlURL>"
         "<eventSubURL>/evt/IP6FCtl</eventSubURL></service>";
}

// The same two conditions guard the description in FirewallServiceXml, so the service is announced
// and served under one rule.
void Router::ServeFirewall(httplib::Server& http) {
  if (!options_.ipv6_firewall || options_.igd_version < 2) return;
  http.Post("/ctl/IP6FCtl", [this](const httplib::Request& req, httplib::Response& res) {
    std::string action = req.get_header_value("SOAPAction");
    action.erase(std::remove(action.begin(), action.end(), '"'), action.end());
    RouterRequest request;
    request.via = "upnp6";
    // A header ending in "#AddPinhole" gives "AddPinhole"; without a '#' the whole header is taken
    // as the action.
    request.action = action.substr(action.find('#') == std::string::npos ? 0 : action.find('#') + 1);
    // A silent firewall (the add or the deletion not answered): held until the router stops.
    const Operation operation = request.action == "AddPinhole"      ? Operation::kAdd
                                : request.action == "DeletePinhole" ? Operation::kDelete
                                                                    : Operation::kAny;
    // The body is not parsed yet, hence port 0. The wait comes before FirewallSoap locks mutex_,
    // so a held request does not block the others.
    if (auto fault = TakeFault("upnp6", operation, 0); fault && fault->kind == Fault::Kind::kSilence) {
      WaitSilently();
      res.status = 500;
      return;
    }
    int status = 200;
    // FirewallSoap writes the status only on failure, so the 200 set above stands for success.
    std::string body = FirewallSoap(request.action, req.body, req.remote_addr, &status, &request);
    Record(request);
    res.status = status;
    res.set_content(body, "text/xml; charset=\"utf-8\"");
  });
}

bool Router::StartFirewallHttp() {
  if (!options_.ipv6_firewall || options_.igd_version < 2 || options_.firewall_address.empty()) return true;
  firewall_http_ = std::make_unique<httplib::Server>();
  ServeFirewall(*firewall_http_);
  const std::uint16_t same = http_port_.load();
  // bind_to_port returns only a bool, turned here into a port or -1 so that one check covers both
  // ways of binding.
  const int port = !options_.firewall_dual_stack ? firewall_http_->bind_to_any_port(options_.firewall_address)
                   : firewall_http_->bind_to_port(options_.firewall_address, same) ? same
                                                                                   : -1;
  if (port <= 0) {
    start_error_ = "cannot listen on [" + options_.firewall_address + "] for the firewall service";
    firewall_http_.reset();
    return false;
  }
  firewall_port_ = static_cast<std::uint16_t>(port);
  firewall_thread_ = std::thread([this] { firewall_http_->listen_after_bind(); });
  // The socket is already bound; this waits up to about 2 s (2000 naps of 1 ms) for the accept
  // loop.
  for (int i = 0; i < 2000 && !firewall_http_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// Clears the PCP pinholes too. The id counter is not reset, so old ids are not handed out again.
void Router::ForgetPinholes() {
  std::lock_guard lock(mutex_);
  pinholes_.clear();
}

std::vector<RouterPinhole> Router::Pinholes() const {
  std::lock_guard lock(mutex_);
  Expire(pinholes_);
  std::vector<RouterPinhole> out;
  for (const auto& [id, pinhole] : pinholes_) out.push_back(pinhole);
  return out;
}

std::string Router::FirewallSoap(const std::string& action, const std::string& body,
                                 const std::string& sender, int* status, RouterRequest* request) {
  auto fail = [&](int code) {
    *status = 500;
    request->outcome = "error " + std::to_string(code);
    return Refusal(code);
  };
  request->outcome = "ok";
  const std::int64_t protocol = Decimal(Element(body, "Protocol"));
  request->protocol = protocol == 6 ? "TCP" : protocol == 17 ? "UDP" : "";
  request->internal_client = Element(body, "InternalClient").value_or("");
  // A missing or malformed port becomes 0, which the 1024 check for AddPinhole then refuses.
  request->internal_port = std::max<std::int64_t>(0, Decimal(Element(body, "InternalPort")));
  auto lease = Element(body, "LeaseTime");  // AddPinhole's; UpdatePinhole's is NewLeaseTime
  if (!lease) lease = Element(body, "NewLeaseTime");
  if (lease) request->lease = Decimal(lease);
  request->pinhole_id = std::max<std::int64_t>(0, Decimal(Element(body, "UniqueID")));

  std::lock_guard lock(mutex_);
  // Done before any lookup, so updating or deleting a lapsed pinhole gives 704.
  Expire(pinholes_);
  if (action == "GetFirewallStatus") {
    return Fine(action, std::string("<FirewallEnabled>") + (options_.firewall_enabled ? "1" : "0") +
                            "</FirewallEnabled><InboundPinholeAllowed>" +
                            (options_.inbound_pinholes ? "1" : "0") + "</InboundPinholeAllowed>");
  }
  const bool adds = action == "AddPinhole", updates = action == "UpdatePinhole";
  // DeletePinhole skips these checks: a pinhole can still be removed while the firewall is
  // disabled.
  if (adds || updates) {
    if (!options_.firewall_enabled) return fail(702);
    if (!options_.inbound_pinholes) return fail(703);
    // 1 and 86400 pass; 0, 86401 and the -1 of a malformed number do not.
    if (request->lease < 1 || request->lease > kLeaseMax) return fail(402);
  }
  const auto lease_end =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(0, request->lease));
  if (adds) {
    if (request->internal_client.empty()) return fail(402);
    // The addresses are compared as text, so the client must spell its own as the server reports
    // it.
    if (request->internal_client != sender || request->internal_port < 1024) return fail(606);
    if (protocol != 6 && protocol != 17) return fail(705);
    RouterPinhole wanted{0,
                         Element(body, "RemoteHost").value_or(""),
                         std::max<std::int64_t>(0, Decimal(Element(body, "RemotePort"))),
                         request->internal_client,
                         request->internal_port,
                         protocol,
                         request->lease,
                         lease_end};
    // The lease is left out of the match: the same pinhole asked with 3600 s and then 600 s keeps
    // its id and ends 600 s after the second request.
    auto same = std::find_if(pinholes_.begin(), pinholes_.end(), [&](const auto& entry) {
      const RouterPinhole& p = entry.second;
      return p.remote_host == wanted.remote_host && p.remote_port == wanted.remote_port &&
             p.internal_client == wanted.internal_client && p.internal_port == wanted.internal_port &&
             p.protocol == wanted.protocol;
    });
    // The counter moves only for a new pinhole.
    wanted.unique_id = same != pinholes_.end() ? same->first : next_pinhole_id_++;
    pinholes_[wanted.unique_id] = wanted;
    request->pinhole_id = wanted.unique_id;
    return Fine(action, "<UniqueID>" + std::to_string(wanted.unique_id) + "</UniqueID>");
  }
  if (updates || action == "DeletePinhole") {
    auto it = pinholes_.find(request->pinhole_id);
    if (it == pinholes_.end()) return fail(704);
    if (it->second.internal_client != sender) return fail(606);
    if (updates) {
      // Both fields change together: expires decides when the pinhole goes, lease is the length it
      // was granted.
      it->second.lease = request->lease;
      it->second.expires = lease_end;
    } else {
      pinholes_.erase(it);
    }
    return Fine(action, "");
  }
  return fail(401);
}

}  // namespace monitor::sim
