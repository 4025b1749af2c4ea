// The PCP back-end (RFC 6887), on port 5351's transport (port_control_transport.h) at the
// same gateway as NAT-PMP. A mapping is known to the router by its nonce: one per mapping,
// chosen at its first MAP and sent again with every renewal, every later pass's MAP and its
// deletion. PCP has no request for the external address: it comes with every MAP answer, and
// before any is held it is NAT-PMP's address request where the gateway speaks both, else the
// answer to a MAP that deletes (one that creates is never sent but for the agent's own mappings).
// The same gateway's IPv6 firewall over PCP is pcp_pinholes.cpp's.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "nat/backend.h"
#include "nat/choice.h"
#include "nat/pcp_codec.h"
#include "nat/pcp_exchange.h"
#include "nat/port_control_transport.h"
#include "platform/background.h"
#include "platform/text.h"

namespace monitor::nat::detail {
namespace {

using pcp::Ask;
using pcp::Exchanged;
using pcp::NewNonce;
using pcp::Socket;
using platform::Lower;
using std::chrono::milliseconds;

// How long the external address of a MAP answer stands for the router's.
constexpr std::chrono::seconds kFreshAddress{20};

Answer Open(std::uint32_t gateway, Socket* socket) {
  if (!socket->udp.Open(AF_INET)) return Answer::Failed(Fault::kLocal, "PCP: cannot open a socket");
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (!socket->udp.Connect(PortControlPeer(gateway)) ||
      ::getsockname(socket->udp.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return Answer::Failed(Fault::kRefused, "PCP: cannot reach the gateway");
  socket->self = parse::PcpMappedIpv4(self.sin_addr.s_addr);
  return {};
}

std::uint8_t ProtocolNumber(const std::string& protocol) {
  const std::string lower = Lower(protocol);
  return lower == "tcp" ? parse::kPcpProtocolTcp : lower == "udp" ? parse::kPcpProtocolUdp : 0;
}

using Key = std::pair<std::uint8_t, std::uint16_t>;  // (protocol number, internal port)

class Pcp final : public Backend {
 public:
  Pcp(std::uint32_t gateway, milliseconds request, std::string address, std::string route_list)
      : gateway_(gateway),
        request_(request),
        route_list_(std::move(route_list)),
        address_(std::move(address)),
        address_at_(Clock::now()) {}

  // The address of a recent MAP answer (the keeper's renewals bring one every third of a
  // lease), or else NAT-PMP's address request where the gateway answered it, or else the answer
  // to a deletion. Never a renewal of a mapping: one in flight could bring back a mapping that
  // the shutdown has just deleted.
  Answer ExternalAddress(const Bound& bound) override {
    bool natpmp = false;
    {
      std::lock_guard lock(mutex_);
      if (!address_.empty() && Clock::now() - address_at_ < kFreshAddress) return {{address_}};
      natpmp = natpmp_;
    }
    if (natpmp) {
      Answer answer = NatpmpExternalAddress(gateway_, bound);
      answer.value.epoch = -1;  // another protocol's: perhaps another daemon's clock
      if (answer.ok()) return answer;
    }
    Answer answer = AddressByDeletion(gateway_, bound);
    if (answer.ok()) Learnt(answer.value.text);
    return answer;
  }

  // The gateway answered NAT-PMP's address request (address) in the same search: its address is
  // asked that way from now on.
  void SpeaksNatpmp(const std::string& address) {
    std::lock_guard lock(mutex_);
    natpmp_ = true;
    address_ = address;
    address_at_ = Clock::now();
  }

  Answer Map(const Request& request, std::uint16_t remembered, const Bound& bound,
             const AddHooks& hooks) override {
    const std::uint8_t protocol = ProtocolNumber(request.protocol);
    if (protocol == 0) return Answer::Failed(Fault::kUnsupported, "PCP: no such protocol");
    if (hooks.before && !hooks.before(request.internal_port))
      return Answer::Failed(Fault::kStopped, "PCP: refused at shutdown");
    Answer answer =
        Exchange({protocol, request.internal_port}, remembered != 0 ? remembered : request.internal_port,
                 Lifetime(request.lease), bound);
    if (hooks.after) hooks.after(request.internal_port, answer.ok() || answer.Unknown());
    return answer;
  }

  Answer Renew(const Request& request, std::uint16_t external_port, const Bound& bound) override {
    const std::uint8_t protocol = ProtocolNumber(request.protocol);
    if (protocol == 0) return Answer::Failed(Fault::kUnsupported, "PCP: no such protocol");
    return Exchange({protocol, request.internal_port}, external_port, Lifetime(request.lease), bound);
  }

  Answer Unmap(const std::string& protocol, std::uint16_t internal_port, std::uint16_t,
               const Bound& bound) override {
    const Key key{ProtocolNumber(protocol), internal_port};
    if (key.first == 0) return Answer::Failed(Fault::kUnsupported, "PCP: no such protocol");
    {
      // Without its nonce no mapping can be ours to delete: none was asked for.
      std::lock_guard lock(mutex_);
      if (nonces_.count(key) == 0) return {};
    }
    Answer answer = Exchange(key, 0, 0, bound);
    // The router holds nothing of this mapping any more: some answer NO_RESOURCES for that.
    if (!answer.ok() && answer.fault == Fault::kRouterError &&
        parse::PcpVerdictOf(static_cast<std::uint8_t>(answer.code)) == parse::PcpVerdict::kNoResources)
      answer = {};
    if (answer.ok()) {
      std::lock_guard lock(mutex_);
      nonces_.erase(key);
    }
    return answer;
  }

  std::string Describe() const override {
    return "PCP " + parse::PcpAddressText(parse::PcpMappedIpv4(gateway_));
  }
  // A PCP mapping is named by its internal port (and its nonce).
  std::uint16_t RouterKey(std::uint16_t internal_port, std::uint16_t) const override { return internal_port; }
  milliseconds Limit() const override { return request_; }

  // PCP over IPv6 at the default IPv6 route's gateway, when it answers there.
  std::unique_ptr<PinholeBackend> Pinholes(const Bound& bound) override {
    auto gateway = DefaultPcp6Gateway(route_list_);
    return gateway ? FindPcpPinholes(*gateway, request_, bound) : nullptr;
  }

  // The external address without a mapping: a MAP with lifetime 0, which deletes and so
  // creates nothing whatever becomes of it or its answer, for a TCP port of this device that
  // nothing listens on (held by an unlistening socket meanwhile) and a nonce of its own. The
  // router names its external address in the answer, also when it had nothing to delete
  // (miniupnpd then answers NO_RESOURCES).
  static Answer AddressByDeletion(std::uint32_t gateway, const Bound& bound);

 private:
  // PCP's lifetime 0 deletes: a permanent lease is asked as the longest one.
  static std::uint32_t Lifetime(std::chrono::seconds lease) {
    return lease.count() <= 0 ? 86400u
                              : static_cast<std::uint32_t>(std::min<std::int64_t>(lease.count(), 86400));
  }

  void Learnt(const std::string& address) {
    std::lock_guard lock(mutex_);
    address_ = address;
    address_at_ = Clock::now();
  }

  // One MAP for key (lifetime 0: its deletion) with its nonce, a new one for a new mapping.
  Answer Exchange(const Key& key, std::uint16_t suggested, std::uint32_t lifetime, const Bound& bound) {
    parse::PcpMap map;
    {
      std::lock_guard lock(mutex_);
      auto [it, made] = nonces_.try_emplace(key);
      if (made) it->second = NewNonce();
      map.nonce = it->second;
    }
    map.protocol = key.first;
    map.internal_port = key.second;
    map.suggested_port = suggested;
    map.lifetime = lifetime;
    Socket socket;
    if (Answer opened = Open(gateway_, &socket); !opened.ok()) return opened;
    map.client = socket.self;
    auto request = parse::PcpMapRequest(map);
    Exchanged got = Ask(socket, request, &map, bound);
    if (!got.failure.ok()) return got.failure;
    std::int64_t port = got.answer.external_port;
    if (std::string text = parse::PcpAddressText(got.answer.external_address);
        lifetime != 0 && CheckAddress(text).ok())
      Learnt(text);
    // The epoch tells the handle of a router that restarted and lost its table.
    return {{std::to_string(port), port, got.answer.lifetime, got.answer.epoch}};
  }

  const std::uint32_t gateway_;  // IPv4, network byte order
  const milliseconds request_;
  const std::string route_list_;  // the kernel's IPv6 routes, for the firewall's address
  std::mutex mutex_;
  std::map<Key, parse::PcpNonce> nonces_;  // kept after a failed deletion: the router may hold it
  std::string address_;                    // the external address of the latest MAP answer
  Clock::time_point address_at_;           // and when it came
  bool natpmp_ = false;                    // the gateway answers NAT-PMP's address request
};

Answer Pcp::AddressByDeletion(std::uint32_t gateway, const Bound& bound) {
  // The port: an ephemeral one bound (never listened on), so that no other program of the
  // device holds it while it is named.
  int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (held < 0) return Answer::Failed(Fault::kLocal, "PCP: cannot open a socket");
  Socket socket;
  Answer opened = Open(gateway, &socket);
  sockaddr_in self{};
  socklen_t len = sizeof self;
  self.sin_family = AF_INET;
  if (opened.ok()) {
    self.sin_addr.s_addr = parse::PcpIpv4Of(socket.self).value_or(0);
    if (::bind(held, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(held, reinterpret_cast<sockaddr*>(&self), &len) != 0)
      opened = Answer::Failed(Fault::kLocal, "PCP: cannot hold a port for the address request");
  }
  if (!opened.ok()) {
    ::close(held);
    return opened;
  }
  parse::PcpMap map;
  map.nonce = NewNonce();
  map.internal_port = ntohs(self.sin_port);
  map.lifetime = 0;
  map.client = socket.self;
  auto request = parse::PcpMapRequest(map);
  Exchanged got = Ask(socket, request, &map, bound);
  ::close(held);
  const bool nothing_held =
      got.failure.fault == Fault::kRouterError &&
      parse::PcpVerdictOf(static_cast<std::uint8_t>(got.failure.code)) == parse::PcpVerdict::kNoResources;
  if (!got.failure.ok() && !nothing_held) return got.failure;
  std::string text = parse::PcpAddressText(got.answer.external_address);
  if (auto checked = CheckAddress(text); !checked.ok())
    return Answer::Failed(Fault::kMalformed, *checked.error);
  return {{.text = text, .epoch = got.answer.epoch}};
}

}  // namespace

Found FindPcp(const Search& search) {
  Found out;
  const PortControlGateway named = PortControlGatewayOf(search.options.natpmp_gateway);
  if (named.error) {
    out.error = "PCP: " + *named.error;
    return out;
  }
  const std::uint32_t gateway = named.address;
  if (gateway == 0) return out;  // a default route without a gateway
  // An ANNOUNCE: any PCP server answers it, and it asks the router for nothing. The external
  // address for the choice is FindPortControl's to learn.
  Socket socket;
  Answer opened = Open(gateway, &socket);
  if (!opened.ok()) {
    out.error = opened.error;
    return out;
  }
  const auto announce = parse::PcpAnnounceRequest(socket.self);
  const Bound bound{std::min(search.budget, search.options.natpmp_request), search.context};
  if (Answer answered = Ask(socket, announce, nullptr, bound).failure; !answered.ok()) {
    out.error = answered.error;
    return out;
  }
  auto backend = std::make_unique<Pcp>(gateway, search.options.natpmp_request, std::string(),
                                       search.options.ipv6_route_list);
  // Like NAT-PMP's, a gateway that answers counts as connected.
  Standing standing{parse::PcpAddressText(parse::PcpMappedIpv4(gateway)), true, "", kRankPcp,
                    backend->Describe()};
  out.gateways.push_back({std::move(backend), std::move(standing)});
  return out;
}

Found FindPortControl(const Search& search) {
  // Both at once, so that a router silent to one version costs no time to the other.
  Found pcp;
  auto thread = platform::StartThread([&] { pcp = FindPcp(search); });
  if (!thread.value.joinable()) pcp.error = "PCP: cannot start the search";
  Found natpmp = FindNatpmp(search);
  if (thread.value.joinable()) thread.value.join();
  // The choice weighs both (PCP's rank is the better one at the same gateway); failures read as
  // NAT-PMP's, as they did before PCP was asked.
  for (auto& candidate : pcp.gateways) {
    // Its external address for the choice: NAT-PMP's at the same gateway, from now on too; else
    // the answer to a deletion.
    auto& backend = static_cast<Pcp&>(*candidate.backend);
    auto same = std::find_if(natpmp.gateways.begin(), natpmp.gateways.end(), [&](const Candidate& other) {
      return other.standing.gateway == candidate.standing.gateway && !other.standing.external.empty();
    });
    if (same != natpmp.gateways.end()) {
      candidate.standing.external = same->standing.external;
      backend.SpeaksNatpmp(candidate.standing.external);
    } else if (Answer address = backend.ExternalAddress(
                   Bound{std::min(search.budget, search.options.natpmp_request), search.context});
               address.ok()) {
      candidate.standing.external = address.value.text;
    }
  }
  for (auto& gateway : natpmp.gateways) pcp.gateways.push_back(std::move(gateway));
  pcp.error = pcp.gateways.empty() ? natpmp.error : std::nullopt;
  return pcp;
}

}  // namespace monitor::nat::detail
