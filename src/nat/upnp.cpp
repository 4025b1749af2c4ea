// The UPnP IGD back-end (IGDv1 and v2, WANIPConnection and WANPPPConnection): SSDP search on
// a UDP socket of its own, the root description and SOAP actions on our HTTP layer, the
// router's XML read by the parsers of parse.h.
#include <arpa/inet.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>
#include <vector>

#include "nat/backend.h"
#include "nat/parse.h"
#include "nat/pinhole_codec.h"
#include "nat/trust.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/text.h"

namespace monitor::nat::detail {
namespace {

using platform::LimitText;
using platform::Result;
using platform::Upper;
using std::chrono::milliseconds;

constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;
constexpr int kInvalidArgs = 402;  // what many routers answer to a finite lease
constexpr int kInvalidAction = 401;
constexpr int kOptionalActionNotImplemented = 602;
constexpr int kAlternatives = 3;  // other external ports tried after a conflict
constexpr std::size_t kDescriptionCap = 64u << 10;
constexpr std::size_t kSoapReplyCap = 16u << 10;
constexpr std::size_t kSearchAnswers = 8;  // root descriptions tried at most

constexpr char kAddPortMapping[] = "AddPortMapping";
constexpr char kNoWanService[] = "the gateway offers no WAN connection service";
constexpr char kFirewallUrl[] = "IPv6 firewall service's URL";

std::string Failure(const std::string& action, int code) {
  const char* text = strupnperror(code);
  std::string out = "UPnP " + action + ": error " + std::to_string(code);
  if (text != nullptr) out += std::string(" ") + text;
  return out;
}

std::string Silent(const std::string& action, milliseconds limit) {
  return "UPnP " + action + ": no answer within " + LimitText(limit);
}

// The device's own address on the link towards host: the source address the kernel picks
// for it (no packet is sent).
std::string LocalAddressTowards(const std::string& host) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(1900);
  if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &self.sin_addr, text.data(), text.size()) != nullptr) out = text.data();
  }
  ::close(fd);
  return out;
}

std::uint16_t Alternative(std::uint16_t internal_port, int k) {
  // internal + 10000·k, folded into 1024..65535: easy to recognise on a router's list.
  int port = internal_port + 10000 * k;
  if (port > 65535) port = 1024 + (port - 1024) % (65536 - 1024);
  return static_cast<std::uint16_t>(port);
}

// How one HTTP exchange with the router ended, told by the clock and the cancel rather
// than by the transport's failure text.
struct Fetched {
  Fault fault = Fault::kRefused;
  int status = 0;
  std::string body;
};

// at.host may carry an interface (fe80::1%eth0), which no URL of ours does.
Fetched HttpCallTo(const parse::HttpUrl& at, const std::string& method, std::optional<std::string> body,
                   std::vector<std::pair<std::string, std::string>> headers, std::size_t cap,
                   const std::string& user_agent, const platform::Context& context,
                   const std::string& local_address = {}) {
  Fetched out;
  platform::http::Request request{method, at.host, at.port, at.target, std::move(headers), std::move(body)};
  platform::http::Options options;
  options.context = context;
  options.body_limit = cap;
  options.user_agent = user_agent;
  options.local_address = local_address;
  auto result = platform::http::Exchange(request, options);
  if (context.Cancelled()) {
    out.fault = Fault::kCancelled;
    return out;
  }
  // The exchange's only timer is its deadline: a failure at or past it is the deadline's.
  const bool late = Clock::now() >= context.Deadline();
  if (!result.ok()) {
    out.fault = late ? Fault::kTimeout : Fault::kRefused;
    return out;
  }
  if (result.value.body_error) {  // broken off or past its cap
    out.fault = late ? Fault::kTimeout : Fault::kMalformed;
    return out;
  }
  out.fault = Fault::kNone;
  out.status = result.value.status;
  out.body = std::move(result.value.body);
  return out;
}

Fetched HttpCall(const std::string& url, const std::string& method, std::optional<std::string> body,
                 std::vector<std::pair<std::string, std::string>> headers, std::size_t cap,
                 const std::string& user_agent, const platform::Context& context) {
  auto parsed = parse::ParseHttpUrl(url);
  if (!parsed) {
    Fetched out;
    out.fault = Fault::kMalformed;
    return out;
  }
  return HttpCallTo(*parsed, method, std::move(body), std::move(headers), cap, user_agent, context);
}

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

// One SOAP action's exchange; soap_action is the header's value, quotes included.
Fetched Post(const parse::HttpUrl& at, const std::string& soap_action, std::string body, const Igd& igd,
             const Bound& bound, const std::string& local_address = {}) {
  return HttpCallTo(
      at, "POST", std::move(body),
      {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"SOAPAction", soap_action}, {"Connection", "close"}},
      kSoapReplyCap, igd.user_agent, bound.context.WithDeadline(bound.End()), local_address);
}

Soap Call(const Igd& igd, const std::string& action,
          const std::vector<std::pair<std::string, std::string>>& args, const Bound& bound) {
  Soap out;
  Fetched fetched;
  fetched.fault = Fault::kMalformed;
  if (auto at = parse::ParseHttpUrl(igd.control_url))
    fetched = Post(*at, "\"" + igd.service_type + "#" + action + "\"",
                   parse::SoapRequestBody(action, igd.service_type, args), igd, bound);
  out.fault = fetched.fault;
  if (fetched.fault != Fault::kNone) {
    out.code = UPNPCOMMAND_HTTP_ERROR;
    return out;
  }
  out.reply = parse::ParseSoapReply(fetched.body);
  if (out.reply.error_code) {
    out.code = *out.reply.error_code;
  } else if (fetched.status != 200) {
    out.code = UPNPCOMMAND_HTTP_ERROR;
  } else {
    out.code = UPNPCOMMAND_SUCCESS;
  }
  return out;
}

// The answer of an exchange that did not come back with a code.
std::optional<Answer> Unanswered(const Soap& soap, const std::string& action, const Bound& bound) {
  if (soap.fault == Fault::kTimeout) return Answer::Failed(Fault::kTimeout, Silent(action, bound.limit));
  if (soap.fault == Fault::kCancelled)
    return Answer::Failed(Fault::kCancelled, "UPnP " + action + ": cancelled");
  return std::nullopt;
}

// A failed action: the router's own error code, or how the exchange failed (the text names
// miniupnpc's HTTP error for all of those, as it always has).
// code: the UPnP error code, 0 for an HTTP error that carries none.
Answer Failed(const Soap& soap, const std::string& action) {
  if (soap.fault != Fault::kNone) return Answer::Failed(soap.fault, Failure(action, soap.code));
  return Answer::Failed(Fault::kRouterError, Failure(action, soap.code),
                        soap.code == UPNPCOMMAND_HTTP_ERROR ? 0 : soap.code);
}

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// The arguments that name a mapping; every mapping action starts with them.
SoapArgs MappingKey(const std::string& external, const std::string& proto) {
  return {{"NewRemoteHost", ""}, {"NewExternalPort", external}, {"NewProtocol", proto}};
}

SoapArgs MappingArgs(const std::string& external, const std::string& proto, const std::string& internal,
                     const Igd& igd, const std::string& description, const std::string& lease) {
  SoapArgs args = MappingKey(external, proto);
  args.insert(args.end(), {{"NewInternalPort", internal},
                           {"NewInternalClient", igd.lan_address},
                           {"NewEnabled", "1"},
                           {"NewPortMappingDescription", description},
                           {"NewLeaseDuration", lease}});
  return args;
}

// SSDP M-SEARCH on the local network and to the gateway's own address (a router on the same
// link answers that even where multicast is filtered); the root description URLs that
// answered by deadline, at the gateway's address. An answer from any other sender is ignored
// before it counts; a LOCATION naming another host (a router with a floating address) is
// asked at the gateway on the same port and path.
std::vector<std::string> SsdpSearch(milliseconds wait, const platform::Context& context,
                                    std::uint16_t ssdp_port, bool multicast,
                                    const std::optional<std::string>& gateway, IgnoredHosts* ignored,
                                    std::string* error) {
  std::vector<std::string> found;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "search failed (no socket)";
    return found;
  }
  int ttl = 2;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  std::vector<sockaddr_in> targets;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(ssdp_port);
  if (multicast && inet_pton(AF_INET, "239.255.255.250", &group.sin_addr) == 1) targets.push_back(group);
  if (gateway && inet_pton(AF_INET, gateway->c_str(), &group.sin_addr) == 1) targets.push_back(group);
  bool sent = false;
  for (const char* target :
       {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
        "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
        "urn:schemas-upnp-org:service:WANIPConnection:1", "urn:schemas-upnp-org:service:WANIPConnection:2",
        "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    std::string message = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ") + target +
                          "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
    for (const auto& to : targets)
      if (::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) >= 0)
        sent = true;
  }
  if (!sent) {
    ::close(fd);
    *error = "search failed (cannot send)";
    return found;
  }
  const auto end = std::min(context.Deadline(), Clock::now() + wait);
  std::array<char, 2048> buffer{};
  while (found.size() < kSearchAnswers && !context.Cancelled()) {
    auto now = Clock::now();
    if (now >= end) break;
    auto step = std::min(platform::kCancelPoll,
                         std::chrono::duration_cast<milliseconds>(end - now) + milliseconds(1));
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(step.count())) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_size);
    if (n <= 0 || from.sin_family != AF_INET) continue;
    std::array<char, INET_ADDRSTRLEN> sender{};
    if (inet_ntop(AF_INET, &from.sin_addr, sender.data(), sender.size()) == nullptr) continue;
    if (!gateway || *gateway != sender.data()) {
      TellNotTheGateway(sender.data(), gateway, ignored);
      continue;
    }
    auto location = parse::SsdpLocation(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    auto at = location ? parse::ParseHttpUrl(*location) : std::nullopt;
    if (!at) continue;
    const std::string url = "http://" + *gateway + ":" + std::to_string(at->port) + at->target;
    if (std::find(found.begin(), found.end(), url) == found.end()) found.push_back(url);
  }
  ::close(fd);
  if (found.empty()) *error = "no answer to the search";
  return found;
}

Result<Igd> ReadDescription(const std::string& url, const std::string& user_agent,
                            const platform::Context& context, IgnoredHosts* ignored) {
  Fetched fetched =
      HttpCall(url, "GET", std::nullopt, {{"Connection", "close"}}, kDescriptionCap, user_agent, context);
  if (fetched.fault != Fault::kNone || fetched.status != 200) return {{}, "no gateway description at " + url};
  auto service = parse::ParseRootDescription(fetched.body, url);
  auto control = service ? parse::ParseHttpUrl(service->control_url) : std::nullopt;
  if (!control) return {{}, kNoWanService};
  // Every request goes to where the description came from: a service named elsewhere is
  // unusable (it could make the agent post to any host or port, its own included).
  if (auto stray = parse::StrayUrlOf(*service, url)) {
    auto origin = parse::ParseHttpUrl(url);  // read, since it was fetched
    TellStrayUrl(origin ? origin->host : url, stray->what, stray->url, ignored);
    return {{}, kNoWanService};
  }
  Igd igd;
  igd.control_url = service->control_url;
  igd.service_type = service->service_type;
  igd.host = control->host;
  igd.lan_address = LocalAddressTowards(control->host);
  igd.v2 = igd.service_type.find("WANIPConnection:2") != std::string::npos;
  igd.user_agent = user_agent;
  if (auto firewall = parse::ParseFirewallService(fetched.body, url)) {
    if (auto stray = parse::StrayUrlOf(*firewall, url)) {
      TellStrayUrl(igd.host, kFirewallUrl, stray->url, ignored);
    } else {
      igd.firewall_url = firewall->control_url;
    }
  }
  return {std::move(igd), std::nullopt};
}

Answer ExternalAddressOf(const Igd& igd, const Bound& bound) {
  const std::string action = "GetExternalIPAddress";
  Soap soap = Call(igd, action, {}, bound);
  if (auto none = Unanswered(soap, action, bound)) return *none;
  if (soap.code != UPNPCOMMAND_SUCCESS) return Failed(soap, action);
  std::string text = soap.reply.Value("NewExternalIPAddress").value_or("");
  if (auto checked = CheckAddress(text); !checked.ok())
    return Answer::Failed(Fault::kMalformed, *checked.error);
  return {{text}};
}

// Whether the gateway calls its WAN connection up; false also when it cannot say.
bool Connected(const Igd& igd, const Bound& bound) {
  Soap soap = Call(igd, "GetStatusInfo", {}, bound);
  return soap.fault == Fault::kNone && soap.code == UPNPCOMMAND_SUCCESS &&
         soap.reply.Value("NewConnectionStatus").value_or("") == "Connected";
}

// A lease the router will not take: 725, or 402 to a finite lease.
bool LeaseRefused(int code, bool permanent) {
  return !permanent && (code == kOnlyPermanentLeasesSupported || code == kInvalidArgs);
}

class Upnp final : public Backend {
 public:
  Upnp(Igd igd, const Options& options)
      : igd_(std::move(igd)),
        soap_(options.soap),
        discovery_(options.discovery),
        ssdp_port_(options.ssdp_port),
        multicast_(options.root_url.empty()),
        route_list_(options.ipv6_route_list) {}

  Answer ExternalAddress(const Bound& bound) override { return ExternalAddressOf(Current(), bound); }
  Answer Map(const Request& request, std::uint16_t remembered, const Bound& bound,
             const AddHooks& hooks) override;
  Answer Renew(const Request& request, std::uint16_t external_port, const Bound& bound) override;
  Answer Unmap(const std::string& protocol, std::uint16_t internal_port, std::uint16_t external_port,
               const Bound& bound) override;
  std::string Describe() const override { return "UPnP " + Current().control_url; }
  // A UPnP mapping is named by its external port.
  std::uint16_t RouterKey(std::uint16_t, std::uint16_t external_port) const override { return external_port; }
  milliseconds Limit() const override { return soap_; }
  // DeletePortMapping names the external port only.
  bool DeletesAnyOwner() const override { return true; }
  Answer Entry(const std::string& protocol, std::uint16_t external_port, const Bound& bound) override;
  bool FindAgain(const Bound& bound) override;
  std::unique_ptr<PinholeBackend> Pinholes(const Bound&) override;

  Igd Current() const {
    std::lock_guard lock(mutex_);
    return igd_;
  }

 private:
  mutable std::mutex mutex_;
  Igd igd_;  // a new control URL when the router is found again
  const milliseconds soap_;
  const milliseconds discovery_;
  const std::uint16_t ssdp_port_;
  const bool multicast_;                     // found by SSDP at first (no root URL given)
  const std::string route_list_;             // the kernel's IPv6 routes
  std::atomic<bool> permanent_only_{false};  // learnt from a 725 (or 402) answer, for good
  std::atomic<bool> v2_off_{false};          // AddAnyPortMapping refused: asked no more
};

}  // namespace

Clock::time_point Bound::End() const {
  return std::min(context.Deadline(), Clock::now() + limit);
}

Found FindUpnp(const Search& search) {
  const std::string& root_url = search.options.root_url;
  const platform::Context& context = search.context;
  std::vector<std::string> locations;
  Found out;
  if (!root_url.empty()) {
    // Named by the settings; still only at the gateway.
    auto root = parse::ParseHttpUrl(root_url);
    if (root && search.gateway && root->host != *search.gateway) {
      TellNotTheGateway(root->host, search.gateway, search.ignored);
      out.error = "no gateway description at " + root_url;
      return out;
    }
    locations.push_back(root_url);
  } else {
    std::string error;
    milliseconds wait{std::clamp<milliseconds::rep>(search.budget.count() / 5, 200, 2000)};
    locations =
        SsdpSearch(wait, context, search.options.ssdp_port, true, search.gateway, search.ignored, &error);
    if (locations.empty()) {
      out.error = error;
      return out;
    }
  }
  // Every gateway that tells its external address is a candidate. Whether it calls itself
  // connected only weighs in the choice (routers with a reserved WAN address say "not
  // connected" and still forward).
  std::optional<std::string> first_error;
  for (const auto& url : locations) {
    if (Clock::now() >= context.Deadline() || context.Cancelled()) break;
    Result<Igd> described = ReadDescription(url, search.options.user_agent, context, search.ignored);
    if (!described.ok()) {
      if (!first_error)
        first_error = root_url.empty() && locations.size() > 1
                          ? "no Internet gateway among the devices that answered"
                          : *described.error;
      continue;
    }
    const Bound bound{search.options.soap, context};
    Answer address = ExternalAddressOf(described.value, bound);
    if (!address.ok()) {
      if (!first_error) first_error = address.error;
      continue;
    }
    Standing standing;
    standing.gateway = described.value.host;
    standing.connected = Connected(described.value, bound);
    standing.external = address.value.text;
    standing.rank = described.value.v2 ? kRankUpnpV2 : kRankUpnpV1;
    auto backend = std::make_unique<Upnp>(std::move(described.value), search.options);
    standing.name = backend->Describe();
    out.gateways.push_back({std::move(backend), std::move(standing)});
  }
  if (out.gateways.empty()) out.error = first_error.value_or("no answer");
  return out;
}

Answer Upnp::Map(const Request& request, std::uint16_t remembered, const Bound& bound,
                 const AddHooks& hooks) {
  const Igd igd = Current();
  const std::uint16_t internal_port = request.internal_port;
  // The port granted last comes first, so that the ports the server is told stay put.
  std::vector<std::uint16_t> ports;
  if (remembered != 0) ports.push_back(remembered);
  if (remembered != internal_port) ports.push_back(internal_port);
  for (int k = 1; k <= kAlternatives; ++k)
    if (Alternative(internal_port, k) != remembered) ports.push_back(Alternative(internal_port, k));

  const std::string proto = Upper(request.protocol);
  const std::string internal = std::to_string(internal_port);
  // IGDv2 picks a free port itself, once the remembered one was asked for by name.
  const bool v2 = igd.v2 && !v2_off_;
  bool any = v2 && remembered == 0;
  Answer last;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (hooks.before && !hooks.before(ports[i]))
      return Answer::Failed(Fault::kStopped,
                            "UPnP " + std::string(kAddPortMapping) + ": refused at shutdown");
    const std::string external = std::to_string(ports[i]);
    const std::string action = any ? "AddAnyPortMapping" : kAddPortMapping;
    const bool permanent = permanent_only_;
    Soap soap = Call(igd, action,
                     MappingArgs(external, proto, internal, igd, request.description,
                                 permanent ? "0" : std::to_string(request.lease.count())),
                     bound);
    auto none = Unanswered(soap, action, bound);
    if (hooks.after) hooks.after(ports[i], none.has_value() || soap.code == UPNPCOMMAND_SUCCESS);
    if (none) return *none;
    if (LeaseRefused(soap.code, permanent)) {
      permanent_only_ = true;  // and from now on
      --i;
      continue;
    }
    if (any && (soap.code == kInvalidAction || soap.code == kOptionalActionNotImplemented)) {
      any = false;
      v2_off_ = true;
      --i;
      continue;
    }
    if (soap.code == UPNPCOMMAND_SUCCESS) {
      const std::int64_t lease = permanent ? 0 : request.lease.count();
      if (!any) return {{external, ports[i], lease}};
      // The reserved port as the router names it; 0 when it names none we can read.
      std::int64_t port = 0;
      const std::string text = soap.reply.Value("NewReservedPort").value_or("");
      if (!text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit)) {
        port = std::stoll(text);
        if (port > 65535) port = 0;
      }
      if (port != 0 && port != ports[i] && hooks.before && hooks.after) {
        // The router chose another port: that one is held now.
        hooks.before(static_cast<std::uint16_t>(port));
        hooks.after(static_cast<std::uint16_t>(port), true);
      }
      return {{std::to_string(port), port, lease}};
    }
    last = Failed(soap, action);
    if (soap.code != kConflictInMappingEntry) break;
    if (v2 && !any) {
      any = true;  // the remembered port is taken: the router chooses from here on
      if (i + 1 < ports.size() && ports[i + 1] != internal_port)
        ports.insert(ports.begin() + i + 1, internal_port);
    }
  }
  return last;
}

Answer Upnp::Renew(const Request& request, std::uint16_t external_port, const Bound& bound) {
  const Igd igd = Current();
  const std::string action = kAddPortMapping;
  for (int round = 0; round < 2; ++round) {
    const bool permanent = permanent_only_;
    Soap soap = Call(igd, action,
                     MappingArgs(std::to_string(external_port), Upper(request.protocol),
                                 std::to_string(request.internal_port), igd, request.description,
                                 permanent ? "0" : std::to_string(request.lease.count())),
                     bound);
    if (auto none = Unanswered(soap, action, bound)) return *none;
    if (LeaseRefused(soap.code, permanent)) {
      permanent_only_ = true;
      continue;
    }
    if (soap.code != UPNPCOMMAND_SUCCESS) return Failed(soap, action);
    return {{std::to_string(external_port), external_port, permanent ? 0 : request.lease.count()}};
  }
  return Answer::Failed(Fault::kRouterError, Failure(action, kOnlyPermanentLeasesSupported),
                        kOnlyPermanentLeasesSupported);
}

Answer Upnp::Unmap(const std::string& protocol, std::uint16_t, std::uint16_t external_port,
                   const Bound& bound) {
  const std::string action = "DeletePortMapping";
  Soap soap = Call(Current(), action, MappingKey(std::to_string(external_port), Upper(protocol)), bound);
  if (auto none = Unanswered(soap, action, bound)) return *none;
  if (soap.code != UPNPCOMMAND_SUCCESS) return Failed(soap, action);
  return {};
}

Answer Upnp::Entry(const std::string& protocol, std::uint16_t external_port, const Bound& bound) {
  const Igd igd = Current();
  const std::string action = "GetSpecificPortMappingEntry";
  Soap soap = Call(igd, action, MappingKey(std::to_string(external_port), Upper(protocol)), bound);
  if (auto none = Unanswered(soap, action, bound)) return *none;
  if (soap.code != UPNPCOMMAND_SUCCESS) return Failed(soap, action);
  auto number = [&](const char* name) -> std::int64_t {
    const std::string text = soap.reply.Value(name).value_or("");
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit)) return -1;
    return std::stoll(text);
  };
  Granted entry;
  entry.text = soap.reply.Value("NewInternalClient").value_or("");
  entry.port = number("NewInternalPort");
  entry.lease = number("NewLeaseDuration");
  entry.mine = !entry.text.empty() && entry.text == igd.lan_address;
  return {entry};
}

bool Upnp::FindAgain(const Bound& bound) {
  const Igd old = Current();
  const milliseconds wait{std::clamp<milliseconds::rep>(discovery_.count() / 5, 200, 2000)};
  const auto context = bound.context.WithDeadline(std::min(bound.End(), Clock::now() + discovery_));
  std::string error;
  for (const auto& url : SsdpSearch(wait, context, ssdp_port_, multicast_, old.host, nullptr, &error)) {
    auto at = parse::ParseHttpUrl(url);
    if (!at || at->host != old.host) continue;  // the same router is the one at the same address
    Result<Igd> described = ReadDescription(url, old.user_agent, context, nullptr);
    if (!described.ok()) continue;
    std::lock_guard lock(mutex_);
    igd_ = std::move(described.value);
    return true;
  }
  return false;
}

namespace {

// The pinhole exchanges' answers: the router's verdict as a fault of the usual kinds.
PinholeAnswer PinholeFailure(const std::string& action, const Fetched& fetched,
                             const parse::PinholeReply& reply, const Bound& bound) {
  switch (fetched.fault) {
    case Fault::kNone:
      break;
    case Fault::kTimeout:
      return PinholeAnswer::Failed(Fault::kTimeout, Silent(action, bound.limit));
    case Fault::kCancelled:
      return PinholeAnswer::Failed(Fault::kCancelled, "UPnP " + action + ": cancelled");
    default:
      return PinholeAnswer::Failed(fetched.fault, Failure(action, UPNPCOMMAND_HTTP_ERROR));
  }
  using V = parse::PinholeVerdict;
  if (reply.verdict == V::kMalformed)
    return PinholeAnswer::Failed(Fault::kMalformed, "UPnP " + action + ": an answer that cannot be read");
  if (reply.code == 0)
    return PinholeAnswer::Failed(Fault::kRouterError,
                                 "UPnP " + action + ": HTTP status " + std::to_string(fetched.status));
  return PinholeAnswer::Failed(Fault::kRouterError, Failure(action, reply.code), reply.code,
                               reply.verdict == V::kGone);
}

std::optional<std::uint32_t> IdOf(const Pinhole& pinhole) {
  const std::string& id = pinhole.id;
  if (id.empty() || id.size() > 10 || !std::all_of(id.begin(), id.end(), ::isdigit)) return std::nullopt;
  const unsigned long long value = std::stoull(id);
  if (value > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::uint32_t Seconds(std::chrono::seconds lease) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(lease.count(), parse::kPinholeLeaseMin, parse::kPinholeLeaseMax));
}

// The IGD v2 firewall service of the same root description, at the control URL it names now
// (which follows the gateway when it is found again).
class UpnpPinholes final : public PinholeBackend {
 public:
  UpnpPinholes(const Upnp& gateway, std::string route_list)
      : gateway_(gateway), route_list_(std::move(route_list)) {}

  PinholeAnswer Open(const Ipv6Bytes& client, std::chrono::seconds lease, const Bound& bound) override {
    const Igd igd = gateway_.Current();
    std::string action = "GetFirewallStatus";
    Fetched fetched = Send(igd, client, action, parse::GetFirewallStatusBody(), bound);
    parse::PinholeReply reply = parse::ReadFirewallStatus(fetched.status, fetched.body);
    if (fetched.fault == Fault::kNone && reply.verdict == parse::PinholeVerdict::kFirewallClosed &&
        reply.code == 0)
      return PinholeAnswer::Failed(
          Fault::kRouterError,
          "UPnP " + action + ": " +
              (reply.firewall_enabled ? "inbound pinholes not allowed" : "firewall disabled"));
    if (fetched.fault != Fault::kNone || reply.verdict != parse::PinholeVerdict::kDone)
      return PinholeFailure(action, fetched, reply, bound);

    action = "AddPinhole";
    const std::uint32_t seconds = Seconds(lease);
    fetched = Send(igd, client, action, parse::AddPinholeBody(client, seconds), bound);
    reply = parse::ReadAddPinhole(fetched.status, fetched.body);
    if (fetched.fault != Fault::kNone || reply.verdict != parse::PinholeVerdict::kDone)
      return PinholeFailure(action, fetched, reply, bound);
    return {{client, std::to_string(reply.unique_id), std::chrono::seconds(seconds)}};
  }

  PinholeAnswer Update(const Pinhole& pinhole, std::chrono::seconds lease, const Bound& bound) override {
    const std::string action = "UpdatePinhole";
    auto id = IdOf(pinhole);
    if (!id) return PinholeAnswer::Failed(Fault::kUnsupported, "UPnP " + action + ": not a pinhole of UPnP");
    const Igd igd = gateway_.Current();
    const std::uint32_t seconds = Seconds(lease);
    Fetched fetched = Send(igd, pinhole.client, action, parse::UpdatePinholeBody(*id, seconds), bound);
    auto reply = parse::ReadUpdatePinhole(fetched.status, fetched.body);
    if (fetched.fault != Fault::kNone || reply.verdict != parse::PinholeVerdict::kDone)
      return PinholeFailure(action, fetched, reply, bound);
    return {{pinhole.client, pinhole.id, std::chrono::seconds(seconds)}};
  }

  PinholeAnswer Close(const Pinhole& pinhole, const Bound& bound) override {
    const std::string action = "DeletePinhole";
    auto id = IdOf(pinhole);
    if (!id) return PinholeAnswer::Failed(Fault::kUnsupported, "UPnP " + action + ": not a pinhole of UPnP");
    const Igd igd = gateway_.Current();
    Fetched fetched = Send(igd, pinhole.client, action, parse::DeletePinholeBody(*id), bound);
    auto reply = parse::ReadDeletePinhole(fetched.status, fetched.body);
    if (fetched.fault != Fault::kNone || reply.verdict != parse::PinholeVerdict::kDone)
      return PinholeFailure(action, fetched, reply, bound);
    return {{pinhole.client, pinhole.id, std::chrono::seconds(0)}};
  }

  std::string Describe() const override { return "UPnP " + gateway_.Current().firewall_url; }
  milliseconds Limit() const override { return gateway_.Limit(); }

 private:
  // A router opens a pinhole only for the address that asks (over IPv4 it refuses every one):
  // the request goes over IPv6 and leaves from the pinhole's own address (the kernel might
  // choose a temporary one). A service described over IPv4 is asked at the default IPv6
  // route's gateway, on the same port and path, where a router serves both families; with no
  // such route, as described, and its refusal is what the caller gets.
  Fetched Send(const Igd& igd, const Ipv6Bytes& client, const std::string& action, std::string body,
               const Bound& bound) const {
    auto at = parse::ParseHttpUrl(igd.firewall_url);  // read when it was found
    if (!at) {
      Fetched none;
      none.fault = Fault::kMalformed;
      return none;
    }
    std::string self = Ipv6Text(client);
    if (at->host.find(':') == std::string::npos) {
      if (auto route = ReadDefaultIpv6Route(route_list_.c_str())) {
        at->host = Ipv6HostOf(*route);
      } else {
        self.clear();
      }
    }
    return Post(*at, parse::PinholeSoapAction(action), std::move(body), igd, bound, self);
  }

  const Upnp& gateway_;
  const std::string route_list_;
};

}  // namespace

std::unique_ptr<PinholeBackend> Upnp::Pinholes(const Bound&) {
  if (Current().firewall_url.empty()) return nullptr;
  return std::make_unique<UpnpPinholes>(*this, route_list_);
}

}  // namespace monitor::nat::detail
