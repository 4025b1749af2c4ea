// The UPnP IPv6 firewall back-end (IGD v2's WANIPv6FirewallControl): the swarm port's pinhole
// opened, renewed and closed by SOAP actions of the same root description as the mappings.
#include <miniupnpc/upnpcommands.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "nat/backend.h"
#include "nat/ipv6_address.h"
#include "nat/parse.h"
#include "nat/pinhole_codec.h"
#include "nat/upnp.h"
#include "nat/upnp_soap.h"

namespace monitor::nat::detail::upnp {
namespace {

using std::chrono::milliseconds;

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

std::unique_ptr<PinholeBackend> MakePinholes(const Upnp& gateway, std::string route_list) {
  return std::make_unique<UpnpPinholes>(gateway, std::move(route_list));
}

}  // namespace monitor::nat::detail::upnp
