// Inside the UPnP back-ends: the mapping back-end (upnp.cpp) as its IPv6 firewall
// (upnp_pinholes.cpp) sees it: the gateway's service found now, and the exchanges' limit.
// Not for use outside src/nat/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "nat/backend.h"
#include "nat/upnp_soap.h"

namespace monitor::nat::detail::upnp {

class Upnp final : public Backend {
 public:
  Upnp(Igd igd, const Options& options)
      : igd_(std::move(igd)),
        soap_(options.soap),
        discovery_(options.discovery),
        ssdp_port_(options.ssdp_port),
        multicast_(options.root_url.empty()),
        route_list_(options.ipv6_route_list) {}

  Answer ExternalAddress(const Bound& bound) override;
  Answer Map(const Request& request, std::uint16_t remembered, const Bound& bound,
             const AddHooks& hooks) override;
  Answer Renew(const Request& request, std::uint16_t external_port, const Bound& bound) override;
  Answer Unmap(const std::string& protocol, std::uint16_t internal_port, std::uint16_t external_port,
               const Bound& bound) override;
  std::string Describe() const override { return "UPnP " + Current().control_url; }
  // A UPnP mapping is named by its external port.
  std::uint16_t RouterKey(std::uint16_t, std::uint16_t external_port) const override { return external_port; }
  std::chrono::milliseconds Limit() const override { return soap_; }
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
  // How the offer of one external port ended: the answer Map gives, or the router's refusal.
  struct Offered {
    std::optional<Answer> answer{};
    Soap soap{};
    std::string action{};
  };

  Offered Offer(const Igd& igd, const Request& request, std::uint16_t port, bool* any, const Bound& bound,
                const AddHooks& hooks);

  mutable std::mutex mutex_;
  Igd igd_;  // a new control URL when the router is found again
  const std::chrono::milliseconds soap_;
  const std::chrono::milliseconds discovery_;
  const std::uint16_t ssdp_port_;
  const bool multicast_;                     // found by SSDP at first (no root URL given)
  const std::string route_list_;             // the kernel's IPv6 routes
  std::atomic<bool> permanent_only_{false};  // learnt from a 725 (or 402) answer, for good
  std::atomic<bool> v2_off_{false};          // AddAnyPortMapping refused: asked no more
};

// The IGD v2 firewall service of gateway's root description (upnp_pinholes.cpp).
std::unique_ptr<PinholeBackend> MakePinholes(const Upnp& gateway, std::string route_list);

}  // namespace monitor::nat::detail::upnp
