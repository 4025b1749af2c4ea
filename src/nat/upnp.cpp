// The UPnP IGD mapping back-end (IGDv1 and v2, WANIPConnection and WANPPPConnection): SSDP
// search on a UDP socket of its own, the root description read, and the port mappings made,
// renewed, read back and removed by the SOAP actions of upnp_soap.h.
#include "nat/upnp.h"

#include <arpa/inet.h>
#include <miniupnpc/upnpcommands.h>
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
#include "nat/upnp_soap.h"
#include "platform/context.h"
#include "platform/text.h"

namespace monitor::nat::detail::upnp {
namespace {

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
constexpr std::size_t kSearchAnswers = 8;  // root descriptions tried at most

constexpr char kAddPortMapping[] = "AddPortMapping";
constexpr char kNoWanService[] = "the gateway offers no WAN connection service";
constexpr char kFirewallUrl[] = "IPv6 firewall service's URL";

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

// The M-SEARCH for each kind of gateway, to the local network and to the gateway's own
// address; false when not one left.
bool SendSearch(int fd, std::uint16_t ssdp_port, bool multicast, const std::optional<std::string>& gateway) {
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
  return sent;
}

// The root description URLs that answered by end, at the gateway's address.
std::vector<std::string> ReadAnswers(int fd, Clock::time_point end, const platform::Context& context,
                                     const std::optional<std::string>& gateway, IgnoredHosts* ignored) {
  std::vector<std::string> found;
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
  return found;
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
  if (!SendSearch(fd, ssdp_port, multicast, gateway)) {
    ::close(fd);
    *error = "search failed (cannot send)";
    return found;
  }
  found = ReadAnswers(fd, std::min(context.Deadline(), Clock::now() + wait), context, gateway, ignored);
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

// The external ports asked for in turn. The port granted last comes first, so that the ports
// the server is told stay put.
std::vector<std::uint16_t> CandidatePorts(std::uint16_t internal_port, std::uint16_t remembered) {
  std::vector<std::uint16_t> ports;
  if (remembered != 0) ports.push_back(remembered);
  if (remembered != internal_port) ports.push_back(internal_port);
  for (int k = 1; k <= kAlternatives; ++k)
    if (Alternative(internal_port, k) != remembered) ports.push_back(Alternative(internal_port, k));
  return ports;
}

// The reserved port of an AddAnyPortMapping as the router names it; 0 when it names none we
// can read.
std::int64_t ReservedPort(const Soap& soap) {
  std::int64_t port = 0;
  const std::string text = soap.reply.Value("NewReservedPort").value_or("");
  if (!text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit)) {
    port = std::stoll(text);
    if (port > 65535) port = 0;
  }
  return port;
}

// The mapping granted for the port asked: that port, or (AddAnyPortMapping) the router's.
Answer Grant(const Soap& soap, std::uint16_t asked, bool any, std::int64_t lease, const AddHooks& hooks) {
  if (!any) return {{std::to_string(asked), asked, lease}};
  const std::int64_t port = ReservedPort(soap);
  if (port != 0 && port != asked && hooks.before && hooks.after) {
    // The router chose another port: that one is held now.
    hooks.before(static_cast<std::uint16_t>(port));
    hooks.after(static_cast<std::uint16_t>(port), true);
  }
  return {{std::to_string(port), port, lease}};
}

// Where the search starts: the root description the settings name, or the ones that answer
// the SSDP search; none, with error, when there is none to read.
std::vector<std::string> Locations(const Search& search, std::string* error) {
  const std::string& root_url = search.options.root_url;
  if (root_url.empty()) {
    milliseconds wait{std::clamp<milliseconds::rep>(search.budget.count() / 5, 200, 2000)};
    return SsdpSearch(wait, search.context, search.options.ssdp_port, true, search.gateway, search.ignored,
                      error);
  }
  // Named by the settings; still only at the gateway.
  auto root = parse::ParseHttpUrl(root_url);
  if (root && search.gateway && root->host != *search.gateway) {
    TellNotTheGateway(root->host, search.gateway, search.ignored);
    *error = "no gateway description at " + root_url;
    return {};
  }
  return {root_url};
}

}  // namespace

Answer Upnp::ExternalAddress(const Bound& bound) {
  return ExternalAddressOf(Current(), bound);
}

Answer Upnp::Map(const Request& request, std::uint16_t remembered, const Bound& bound,
                 const AddHooks& hooks) {
  const Igd igd = Current();
  const std::uint16_t internal_port = request.internal_port;
  std::vector<std::uint16_t> ports = CandidatePorts(internal_port, remembered);
  // IGDv2 picks a free port itself, once the remembered one was asked for by name.
  const bool v2 = igd.v2 && !v2_off_;
  bool any = v2 && remembered == 0;
  Answer last;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    Offered offered = Offer(igd, request, ports[i], &any, bound, hooks);
    if (offered.answer) return std::move(*offered.answer);
    last = Failed(offered.soap, offered.action);
    if (offered.soap.code != kConflictInMappingEntry) break;
    if (v2 && !any) {
      any = true;  // the remembered port is taken: the router chooses from here on
      if (i + 1 < ports.size() && ports[i + 1] != internal_port)
        ports.insert(ports.begin() + i + 1, internal_port);
    }
  }
  return last;
}

// Asked again for the same port once the router has told which lease or action it refuses:
// each of those is learnt once, so the port is asked three times at most.
Upnp::Offered Upnp::Offer(const Igd& igd, const Request& request, std::uint16_t port, bool* any,
                          const Bound& bound, const AddHooks& hooks) {
  const std::string proto = Upper(request.protocol);
  const std::string internal = std::to_string(request.internal_port);
  const std::string external = std::to_string(port);
  for (;;) {
    if (hooks.before && !hooks.before(port))
      return {
          Answer::Failed(Fault::kStopped, "UPnP " + std::string(kAddPortMapping) + ": refused at shutdown")};
    const std::string action = *any ? "AddAnyPortMapping" : kAddPortMapping;
    const bool permanent = permanent_only_;
    Soap soap = Call(igd, action,
                     MappingArgs(external, proto, internal, igd, request.description,
                                 permanent ? "0" : std::to_string(request.lease.count())),
                     bound);
    auto none = Unanswered(soap, action, bound);
    if (hooks.after) hooks.after(port, none.has_value() || soap.code == UPNPCOMMAND_SUCCESS);
    if (none) return {std::move(none)};
    if (LeaseRefused(soap.code, permanent)) {
      permanent_only_ = true;  // and from now on
      continue;
    }
    if (*any && (soap.code == kInvalidAction || soap.code == kOptionalActionNotImplemented)) {
      *any = false;
      v2_off_ = true;
      continue;
    }
    if (soap.code == UPNPCOMMAND_SUCCESS)
      return {Grant(soap, port, *any, permanent ? 0 : request.lease.count(), hooks)};
    return {std::nullopt, std::move(soap), action};
  }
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
std::unique_ptr<PinholeBackend> Upnp::Pinholes(const Bound&) {
  if (Current().firewall_url.empty()) return nullptr;
  return MakePinholes(*this, route_list_);
}

}  // namespace monitor::nat::detail::upnp

namespace monitor::nat::detail {

Clock::time_point Bound::End() const {
  return std::min(context.Deadline(), Clock::now() + limit);
}

Found FindUpnp(const Search& search) {
  const std::string& root_url = search.options.root_url;
  const platform::Context& context = search.context;
  Found out;
  std::string error;
  const std::vector<std::string> locations = upnp::Locations(search, &error);
  if (locations.empty()) {
    out.error = error;
    return out;
  }
  // Every gateway that tells its external address is a candidate. Whether it calls itself
  // connected only weighs in the choice (routers with a reserved WAN address say "not
  // connected" and still forward).
  std::optional<std::string> first_error;
  for (const auto& url : locations) {
    if (Clock::now() >= context.Deadline() || context.Cancelled()) break;
    platform::Result<upnp::Igd> described =
        upnp::ReadDescription(url, search.options.user_agent, context, search.ignored);
    if (!described.ok()) {
      if (!first_error)
        first_error = root_url.empty() && locations.size() > 1
                          ? "no Internet gateway among the devices that answered"
                          : *described.error;
      continue;
    }
    const Bound bound{search.options.soap, context};
    Answer address = upnp::ExternalAddressOf(described.value, bound);
    if (!address.ok()) {
      if (!first_error) first_error = address.error;
      continue;
    }
    Standing standing;
    standing.gateway = described.value.host;
    standing.connected = upnp::Connected(described.value, bound);
    standing.external = address.value.text;
    standing.rank = described.value.v2 ? kRankUpnpV2 : kRankUpnpV1;
    auto backend = std::make_unique<upnp::Upnp>(std::move(described.value), search.options);
    standing.name = backend->Describe();
    out.gateways.push_back({std::move(backend), std::move(standing)});
  }
  if (out.gateways.empty()) out.error = first_error.value_or("no answer");
  return out;
}

}  // namespace monitor::nat::detail
