// NAT traversal: the router's gateway found by UPnP IGD, NAT-PMP or PCP, its external address, and
// TCP/UDP port mappings through it, kept alive on the router while the agent holds them. A
// Gateway may be used from several threads at once; no call waits behind another's exchange.
// Each protocol is a back-end of its own behind one interface (backend.h); nothing here or
// in the handle depends on which one a gateway speaks.
//
// Bounds (the whole of them; Options carries the adjustable ones, the defaults named here are
// the agent's Timing):
// - Every router exchange ends by its deadline, whatever the router does (silence, a reply
//   trickled byte by byte, an endless body, garbage): its socket is closed and nothing of it
//   keeps running. UPnP: one HTTP exchange per root description and per SOAP action, each
//   within Options::soap (5 s) for connect, request, header and body together; root
//   descriptions are capped at 64 KiB, SOAP replies at 16 KiB. NAT-PMP: one UDP socket per
//   request, sent again after 250 ms, 500 ms, 1 s, ... until Options::natpmp_request (2 s).
//   PCP: the same, on the same port, asked beside NAT-PMP in the same search (an ANNOUNCE, then
//   for a gateway that answered no NAT-PMP one MAP that deletes, for the external address). The
//   external address over PCP is at most two exchanges (NAT-PMP's request where it answered,
//   then that deletion); no PCP MAP that creates is sent but for the mappings asked for.
// - DiscoverGateway ends within Options::discovery (10 s; an SSDP search listens for
//   discovery/5, 0.2..2 s, and tries at most 8 root descriptions); once a gateway is found
//   the others have discovery*2/5 (1..4 s) more to answer; all of its searches have ended
//   when it returns.
// - An add asks for at most five external ports (the one it got before, the internal one,
//   three alternatives after conflicts), each one exchange: at most 5 x soap; then, when it
//   replaced a port held before, one deletion of that port.
// - The keeper renews each mapping granted with a lease after a third of that lease, with
//   the same internal and external port, description and lease (permanent ones need none),
//   and after a failed renewal again a third of the lease later; one exchange per renewal (a
//   read-back adds at most three), on a thread of its own per gateway, that never holds up a
//   caller.
// - Healing: after 3 UPnP exchanges in a row refused, reset or unanswered, the gateway searches
//   for the same router again (SSDP to its address, and to the group unless a root URL was
//   given; the same router is the one at the same LAN address), within Options::discovery,
//   and carries on with its new control URL; every mapping held is then granted again at once.
//   A NAT-PMP or PCP epoch that went backwards (the router restarted) has them granted again at
//   once, at most once in any 10 s; a restart seen again within the gap doubles it (20 s, 40 s,
//   ... up to a day), so an epoch that keeps falling or going back and forth costs each mapping
//   beyond its renewals at most 3 requests in its first 30 s, 9 in its first hour, then one a
//   day. One line per restart (none for the further ones within the gap).
// - Ports: an add asks first for the external port last granted for the internal port; on
//   IGD v2 by name before the router chooses. A lease refused (725, or 402 to a finite lease)
//   is asked for as permanent from then on. A port given up for another is deleted as soon as
//   the other is granted.
// - Read-back: once per lease the keeper reads a UPnP mapping back after its renewal
//   (GetSpecificPortMappingEntry): not listed for this device, it is deleted and added again;
//   listed with a shorter lease, it is renewed on that lease; a router that cannot answer the
//   read is not asked again. A NAT-PMP renewal's port and lifetime are the new grant.
// - A UPnP deletion of a mapping not granted to this process is made only when the router's
//   entry names this device as its internal client: another host's forward is never touched.
// - The IPv6 pinhole (KeepPinhole): a step is an update, or at most a deletion, a status read
//   and an add, each one exchange within Options::soap, on the caller's thread or the keeper's
//   (never both at once); ClosePinhole is one deletion by the shutdown's deadline. Over PCP
//   each is one MAP within Options::natpmp_request, the firewall found by one ANNOUNCE, and a
//   deletion the router refuses is followed by one MAP for the shortest lease.
// - StopChanges, ClosePinhole and RemoveMappings take the shutdown's budget as a context
//   (Timing::shutdown_budget, 10 s, as its deadline; not the shutdown's cancel, which is
//   requested as the shutdown begins): adds in flight may finish until half of it has passed
//   and are then cut; each deletion is one exchange ending by min(soap, the deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/context.h"
#include "platform/result.h"

namespace monitor::nat {

using platform::Result;

class Gateway;  // defined by the implementation; callers hold it through shared_ptr

// What a search takes; the gateway it finds keeps the limits and the User-Agent for every
// later exchange with it.
struct Options {
  std::string root_url;        // UPnP root description to use instead of SSDP; empty: search
  std::string natpmp_gateway;  // NAT-PMP gateway instead of the default route's; empty: default route
  std::chrono::milliseconds discovery{0};       // the whole search
  std::chrono::milliseconds soap{0};            // one UPnP SOAP exchange
  std::chrono::milliseconds natpmp_request{0};  // one NAT-PMP request with its repeats
  std::string user_agent;                       // the User-Agent header of UPnP exchanges
  std::uint16_t ssdp_port = 1900;               // SSDP searches, multicast and unicast
  // The kernel's IPv6 routes (ipv6_address.h): a UPnP firewall service described over IPv4 is
  // asked at the default route's gateway, over IPv6.
  std::string ipv6_route_list = "/proc/net/ipv6_route";
};

// Searches for gateways (UPnP and NAT-PMP at once) and takes the best of those that answer
// (choice.h: at the default route's gateway, which options.natpmp_gateway names when set;
// connected; a public external address; the protocol); ends within options.discovery.
// value: the gateway taken, none on failure.
Result<std::shared_ptr<Gateway>> DiscoverGateway(const Options& options);
// value: the router's external address, a parsed IP address as text. An address that
// means another NAT in front (address.h) is told on standard error, once until it changes.
Result<std::string> GetExternalAddress(Gateway& gateway);
// value: the external port the router forwards, 0 when it reports none. A granted mapping
// with a lease is kept alive from then on until it is deleted or the gateway stops its
// changes.
Result<std::int64_t> AddPortMapping(Gateway& gateway, const std::string& protocol,
                                    std::uint16_t internal_port, const std::string& description,
                                    std::chrono::seconds lease);
// Removes the mapping this process made for protocol and internal port (when it made none,
// the mapping of the same external port, the one it would have asked for first).
Result<> DeletePortMapping(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port);

// The swarm port's IPv6 pinhole (over IPv6 only that port is ever opened: the device's
// allow-list rules are IPv4 rules). When the gateway's IPv6 firewall takes pinholes and the
// device has a global address in the kernel's list at address_list (ipv6_address.h), the
// port is opened to that address for lease (finite), kept by the gateway's keeper on the
// mappings' schedule (a third of the lease), opened anew at another address when the
// choice changes, and closed by ClosePinhole. One line on standard error when it is opened,
// lost (the router no longer holds it) or refused; none while it holds. A gateway that
// offers no firewall control, or a device without a global address: no exchange at all.
// Each call is at most three exchanges (a close, a status read, an add).
void KeepPinhole(Gateway& gateway, const std::string& address_list, std::chrono::seconds lease);

// For the shutdown: from now on every add and renewal is refused; adds in flight may end
// until ctx's deadline (or its cancel), then they are cut. Returns when none is in flight any
// more.
void StopChanges(Gateway& gateway, const platform::Context& ctx);
// Deletes the mappings for the internal ports in that order, each after the previous one
// has returned, then every other mapping the gateway holds or may hold (an add that got no
// answer), then, once its exchange's time limit has passed, again each one whose add or
// renewal was cut (a slow router may still carry it out), all by ctx's deadline; its cancel,
// if it has one, cuts each exchange as it cuts any router exchange.
void RemoveMappings(Gateway& gateway, const std::string& protocol,
                    std::span<const std::uint16_t> internal_ports, const platform::Context& ctx);

// For the shutdown, after StopChanges: closes the pinhole the gateway holds, by ctx's
// deadline.
void ClosePinhole(Gateway& gateway, const platform::Context& ctx);

// What the gateway is, for log lines and tests: "UPnP <control URL>", "NAT-PMP <address>" or
// "PCP <address>".
std::string Describe(Gateway& gateway);

}  // namespace monitor::nat
