// The PCP back-end's IPv6 firewall (RFC 6887 over IPv6): the same MAP as a mapping's, sent to
// the gateway's IPv6 address for one of the device's global addresses, opens a pinhole in the
// router's IPv6 firewall.
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "nat/backend.h"
#include "nat/pcp_codec.h"
#include "nat/pcp_exchange.h"
#include "nat/pinhole_codec.h"

namespace monitor::nat::detail {
namespace {

using std::chrono::milliseconds;

// A socket to the gateway's IPv6 PCP port, sent from the device's address client (none: the
// kernel's choice): the request names its sender, so a pinhole's must come from its address.
Answer Open6(const Pcp6Gateway& gateway, const Ipv6Bytes* client, pcp::Socket* socket) {
  if (!socket->udp.Open(AF_INET6)) return Answer::Failed(Fault::kLocal, "PCP: cannot open a socket");
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  if (client != nullptr) {
    std::memcpy(&self.sin6_addr, client->data(), client->size());
    // The device's address may have gone since it was chosen.
    if (::bind(socket->udp.fd(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0)
      return Answer::Failed(Fault::kLocal, "PCP: cannot send from " + Ipv6Text(*client));
  }
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_port = htons(gateway.port);
  peer.sin6_scope_id = gateway.scope;
  std::memcpy(&peer.sin6_addr, gateway.address.data(), gateway.address.size());
  socklen_t len = sizeof self;
  if (!socket->udp.Connect(peer) ||
      ::getsockname(socket->udp.fd(), reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return Answer::Failed(Fault::kRefused, "PCP: cannot reach the gateway");
  std::memcpy(socket->self.data(), &self.sin6_addr, socket->self.size());
  return {};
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
      if (made) it->second = pcp::NewNonce();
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
    pcp::Socket socket;
    if (Answer opened = Open6(gateway_, &client, &socket); !opened.ok())
      return PinholeAnswer::Failed(opened.fault, *opened.error);
    const parse::PcpMap map = parse::PcpPinholeMap(nonce, client, lifetime);
    const auto request = parse::PcpMapRequest(map);
    pcp::Exchanged got = pcp::Ask(socket, request, &map, bound);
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

std::string Pcp6Text(const Pcp6Gateway& gateway) {
  std::string out = Ipv6Text(gateway.address);
  std::array<char, IF_NAMESIZE> name{};
  if (gateway.scope != 0 && if_indextoname(gateway.scope, name.data()) != nullptr)
    out += "%" + std::string(name.data());
  if (gateway.port != kPortControlPort) out = "[" + out + "]:" + std::to_string(gateway.port);
  return out;
}

std::optional<Pcp6Gateway> DefaultPcp6Gateway(const std::string& route_list) {
  auto route = ReadDefaultIpv6Route(route_list.c_str());
  if (!route) return std::nullopt;
  Pcp6Gateway out{route->gateway, 0, kPortControlPort};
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
  pcp::Socket socket;
  if (!Open6(gateway, nullptr, &socket).ok()) return nullptr;
  const auto announce = parse::PcpAnnounceRequest(socket.self);
  if (!pcp::Ask(socket, announce, nullptr, bound).failure.ok()) return nullptr;
  return std::make_unique<PcpFirewall>(gateway, request);
}

}  // namespace monitor::nat::detail
