// The PCP back-end (RFC 6887), on the NAT-PMP port of the same gateway: each exchange on a UDP
// socket of its own, connected to the gateway, sent again after 250 ms, 500 ms, 1 s, ... until
// its bound, like NAT-PMP's. A mapping is known to the router by its nonce: one per mapping,
// chosen at its first MAP and sent again with every renewal, every later pass's MAP and its
// deletion. PCP has no request for the external address: it comes with every MAP answer, and
// before any is held it is NAT-PMP's address request where the gateway speaks both, else the
// answer to a MAP that deletes (one that creates is never sent but for the agent's own mappings).
// Over IPv6 the same MAP, sent to the gateway's IPv6 address for one of the device's global
// addresses, opens a pinhole in the router's IPv6 firewall (PcpFirewall below).
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "nat/backend.h"
#include "nat/choice.h"
#include "nat/pcp_codec.h"
#include "nat/pinhole_codec.h"
#include "platform/background.h"
#include "platform/context.h"
#include "platform/text.h"

namespace monitor::nat::detail {
namespace {

using platform::LimitText;
using platform::Lower;
using std::chrono::milliseconds;

constexpr std::uint16_t kPcpPort = 5351;
constexpr milliseconds kFirstRetry{250};
// How long the external address of a MAP answer stands for the router's.
constexpr std::chrono::seconds kFreshAddress{20};

std::string Silent(milliseconds limit) {
  return "PCP: no answer within " + LimitText(limit);
}

// The router's refusal as a failure: its result code beside the text.
Answer Refusal(const parse::PcpAnswer& answer) {
  return Answer::Failed(Fault::kRouterError, "PCP: " + parse::PcpResultName(answer.result), answer.result);
}

// A socket connected to the gateway's PCP port and this device's address towards it (IPv4, or
// IPv6 for a pinhole).
struct Socket {
  int fd = -1;
  parse::PcpAddress self{};
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Answer Open(std::uint32_t gateway, Socket* socket) {
  socket->fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket->fd < 0) return Answer::Failed(Fault::kLocal, "PCP: cannot open a socket");
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kPcpPort);
  peer.sin_addr.s_addr = gateway;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  if (::connect(socket->fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
      ::getsockname(socket->fd, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return Answer::Failed(Fault::kRefused, "PCP: cannot reach the gateway");
  socket->self = parse::PcpMappedIpv4(self.sin_addr.s_addr);
  return {};
}

// A socket to the gateway's IPv6 PCP port, sent from the device's address client (none: the
// kernel's choice): the request names its sender, so a pinhole's must come from its address.
Answer Open6(const Pcp6Gateway& gateway, const Ipv6Bytes* client, Socket* socket) {
  socket->fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (socket->fd < 0) return Answer::Failed(Fault::kLocal, "PCP: cannot open a socket");
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  if (client != nullptr) {
    std::memcpy(&self.sin6_addr, client->data(), client->size());
    // The device's address may have gone since it was chosen.
    if (::bind(socket->fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
      return Answer::Failed(Fault::kLocal, "PCP: cannot send from " + Ipv6Text(*client));
  }
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(gateway.port);
  peer.sin6_scope_id = gateway.scope;
  std::memcpy(&peer.sin6_addr, gateway.address.data(), gateway.address.size());
  socklen_t len = sizeof self;
  if (::connect(socket->fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
      ::getsockname(socket->fd, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return Answer::Failed(Fault::kRefused, "PCP: cannot reach the gateway");
  std::memcpy(socket->self.data(), &self.sin6_addr, socket->self.size());
  return {};
}

// value: the answer to request, which is whatever answers map (or, map none, any answer to
// the opcode sent); a refusal of our version counts as an answer.
struct Exchanged {
  parse::PcpAnswer answer{};
  Answer failure{};  // ok(): answered
};

Exchanged Ask(const Socket& socket, const std::uint8_t* request, std::size_t size, const parse::PcpMap* map,
              const Bound& bound) {
  const auto end = bound.End();
  auto next_send = Clock::now();
  milliseconds retry = kFirstRetry;
  std::array<std::uint8_t, 1100> buffer{};
  for (;;) {
    if (bound.Cancelled()) return {{}, Answer::Failed(Fault::kCancelled, "PCP: cancelled")};
    auto now = Clock::now();
    if (now >= end) return {{}, Answer::Failed(Fault::kTimeout, Silent(bound.limit))};
    if (now >= next_send) {
      if (::send(socket.fd, request, size, 0) < 0 && errno != ECONNREFUSED)
        return {{}, Answer::Failed(Fault::kRefused, "PCP: cannot send to the gateway")};
      next_send = now + retry;
      retry *= 2;
    }
    auto wait =
        std::min({std::chrono::duration_cast<milliseconds>(std::min(end, next_send) - now) + milliseconds(1),
                  platform::kCancelPoll});
    pollfd p{socket.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    ssize_t n = ::recv(socket.fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNREFUSED)
        return {{}, Answer::Failed(Fault::kRefused, "PCP: the gateway does not serve port 5351")};
      return {{}, Answer::Failed(Fault::kRefused, "PCP: cannot receive from the gateway")};
    }
    auto answer = parse::ParsePcpAnswer(buffer.data(), static_cast<std::size_t>(n));
    if (!answer) continue;  // a stray or late packet, or garbage: not the answer
    if (parse::PcpVerdictOf(answer->result) == parse::PcpVerdict::kUnsupportedVersion)
      return {*answer, Refusal(*answer)};
    if (map != nullptr && !parse::PcpAnswers(*answer, *map)) continue;
    if (answer->result != 0) return {*answer, Refusal(*answer)};
    return {*answer, {}};
  }
}

parse::PcpNonce NewNonce() {
  parse::PcpNonce nonce{};
  std::size_t got = 0;
  while (got < nonce.size()) {
    ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;  // cannot happen on Linux >= 3.17 for 12 bytes
  }
  return nonce;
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
    Exchanged got = Ask(socket, request.data(), request.size(), &map, bound);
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
  Exchanged got = Ask(socket, request.data(), request.size(), &map, bound);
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

std::string Hex(const parse::PcpNonce& nonce) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : nonce) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<parse::PcpNonce> NonceOf(const std::string& hex) {
  if (hex.size() != 24) return std::nullopt;
  parse::PcpNonce out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto digit = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

// The router's IPv6 firewall over PCP: a pinhole is a MAP of the swarm port for the device's
// address, sent from that address, with a nonce of its own (its id) for its whole life: its
// update is a new MAP, its closing a MAP with lifetime 0. A closing's value.lease is 0 when
// the pinhole is gone, else the seconds it still stands (a router that refused its deletion
// and took the shortest lease instead).
class PcpFirewall final : public PinholeBackend {
 public:
  PcpFirewall(const Pcp6Gateway& gateway, milliseconds request) : gateway_(gateway), request_(request) {}

  PinholeAnswer Open(const Ipv6Bytes& client, std::chrono::seconds lease, const Bound& bound) override {
    parse::PcpNonce nonce{};
    {
      // The same address asked again keeps its nonce: an earlier answer may have been lost.
      std::lock_guard lock(mutex_);
      auto [it, made] = nonces_.try_emplace(client);
      if (made) it->second = NewNonce();
      nonce = it->second;
    }
    return Exchange(client, nonce, Lifetime(lease), bound);
  }

  PinholeAnswer Update(const Pinhole& pinhole, std::chrono::seconds lease, const Bound& bound) override {
    auto nonce = NonceOf(pinhole.id);
    if (!nonce) return PinholeAnswer::Failed(Fault::kUnsupported, "PCP: not a pinhole of this gateway");
    return Exchange(pinhole.client, *nonce, Lifetime(lease), bound);
  }

  PinholeAnswer Close(const Pinhole& pinhole, const Bound& bound) override {
    auto nonce = NonceOf(pinhole.id);
    if (!nonce) return PinholeAnswer::Failed(Fault::kUnsupported, "PCP: not a pinhole of this gateway");
    PinholeAnswer answer = Exchange(pinhole.client, *nonce, 0, bound);
    const auto verdict = parse::PcpVerdictOf(static_cast<std::uint8_t>(answer.code));
    if (answer.fault == Fault::kRouterError && verdict == parse::PcpVerdict::kNoResources) {
      // Nothing held any more: some routers answer NO_RESOURCES for that.
      answer = {{pinhole.client, pinhole.id, std::chrono::seconds(0)}};
    } else if (answer.fault == Fault::kRouterError && verdict == parse::PcpVerdict::kNotAuthorized) {
      // The router daemon of the tests loses a pinhole's nonce when it renews it and refuses
      // its deletion from then on; it still takes a renewal, so the shortest lease it grants
      // closes the pinhole soon (value.lease: the seconds it still stands).
      answer = Exchange(pinhole.client, *nonce, parse::kPinholeLeaseMin, bound);
    } else if (answer.ok()) {
      answer.value.lease = std::chrono::seconds(0);
    }
    if (answer.ok()) {
      std::lock_guard lock(mutex_);
      if (auto it = nonces_.find(pinhole.client); it != nonces_.end() && it->second == *nonce)
        nonces_.erase(it);
    }
    return answer;
  }

  std::string Describe() const override { return "PCP " + Pcp6Text(gateway_); }
  milliseconds Limit() const override { return request_; }

 private:
  // Within what the IGD allows, as every pinhole's lease: never 0, which would delete.
  static std::uint32_t Lifetime(std::chrono::seconds lease) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(lease.count(), parse::kPinholeLeaseMin, parse::kPinholeLeaseMax));
  }

  PinholeAnswer Exchange(const Ipv6Bytes& client, const parse::PcpNonce& nonce, std::uint32_t lifetime,
                         const Bound& bound) {
    Socket socket;
    if (Answer opened = Open6(gateway_, &client, &socket); !opened.ok())
      return PinholeAnswer::Failed(opened.fault, *opened.error);
    const parse::PcpMap map = parse::PcpPinholeMap(nonce, client, lifetime);
    const auto request = parse::PcpMapRequest(map);
    Exchanged got = Ask(socket, request.data(), request.size(), &map, bound);
    if (!got.failure.ok())
      return PinholeAnswer::Failed(got.failure.fault, *got.failure.error, got.failure.code);
    Pinhole pinhole{client, Hex(nonce), std::chrono::seconds(got.answer.lifetime)};
    // A deletion's answer names no port; a grant must be the swarm port itself, open at client
    // (a NAT's mapping to another port or address is no pinhole).
    if (lifetime != 0 && !parse::PcpPinholeGranted(got.answer, map))
      return PinholeAnswer::Failed(Fault::kMalformed,
                                   "PCP: the answer opens no pinhole to " + Ipv6Text(client));
    return {pinhole};
  }

  const Pcp6Gateway gateway_;
  const milliseconds request_;
  std::mutex mutex_;
  std::map<Ipv6Bytes, parse::PcpNonce> nonces_;  // kept after a failed closing: the router may hold it
};

}  // namespace

Found FindPcp(const Search& search) {
  Found out;
  std::uint32_t gateway = 0;
  if (!search.options.natpmp_gateway.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, search.options.natpmp_gateway.c_str(), &parsed) != 1) {
      out.error = "PCP: gateway setting is not an IPv4 address";
      return out;
    }
    gateway = parsed.s_addr;
  } else {
    // libnatpmp reads the default route; its socket sends nothing and is closed at once.
    natpmp_t handle{};
    if (int r = initnatpmp(&handle, 0, 0); r < 0) {
      out.error = "PCP: " + std::string(strnatpmperr(r));
      return out;
    }
    gateway = handle.gateway;
    closenatpmp(&handle);
  }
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
  if (Answer answered = Ask(socket, announce.data(), announce.size(), nullptr, bound).failure;
      !answered.ok()) {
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

std::string Pcp6Text(const Pcp6Gateway& gateway) {
  std::string out = Ipv6Text(gateway.address);
  std::array<char, IF_NAMESIZE> name{};
  if (gateway.scope != 0 && if_indextoname(gateway.scope, name.data()) != nullptr)
    out += "%" + std::string(name.data());
  if (gateway.port != kPcpPort) out = "[" + out + "]:" + std::to_string(gateway.port);
  return out;
}

std::optional<Pcp6Gateway> DefaultPcp6Gateway(const std::string& route_list) {
  auto route = ReadDefaultIpv6Route(route_list.c_str());
  if (!route) return std::nullopt;
  Pcp6Gateway out{route->gateway, 0, kPcpPort};
  // A link-local next hop (as router advertisements give it) is reached through its interface.
  if (route->gateway[0] == 0xfe && (route->gateway[1] & 0xc0) == 0x80) {
    out.scope = if_nametoindex(route->interface.c_str());
    if (out.scope == 0) return std::nullopt;
  }
  return out;
}

std::unique_ptr<PinholeBackend> FindPcpPinholes(const Pcp6Gateway& gateway, milliseconds request,
                                                const Bound& bound) {
  // An ANNOUNCE: any PCP server answers it, and it asks the router for nothing.
  Socket socket;
  if (!Open6(gateway, nullptr, &socket).ok()) return nullptr;
  const auto announce = parse::PcpAnnounceRequest(socket.self);
  if (!Ask(socket, announce.data(), announce.size(), nullptr, bound).failure.ok()) return nullptr;
  return std::make_unique<PcpFirewall>(gateway, request);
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
