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
//   PCP: the same, on the same port, asked beside NAT-PMP in the same search.
// - DiscoverGateway ends within Options::discovery (10 s; an SSDP search listens for
//   discovery/5, 0.2..2 s, and tries at most 8 root descriptions); once a gateway is found
//   the others have discovery*2/5 (1..4 s) more to answer; all of its searches have ended
//   when it returns.
// - An add asks for at most five external ports (the internal one, the one it got before,
//   three alternatives after conflicts), each one exchange: at most 5 x soap.
// - The keeper renews each mapping granted with a lease after a third of that lease, with
//   the same internal and external port, description and lease (permanent ones need none),
//   and after a failed renewal again a third of the lease later; one exchange per renewal,
//   on a thread of its own per gateway, that never holds up a caller.
// - StopChanges and RemoveMappings share the shutdown's deadline (Timing::shutdown_budget,
//   10 s): adds in flight may finish until half of it has passed and are then cut; each
//   deletion is one exchange ending by min(soap, the deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

// For the shutdown: from now on every add and renewal is refused; adds in flight may end
// until wait_until, then they are cut. Returns when none is in flight any more.
void StopChanges(Gateway& gateway, std::chrono::steady_clock::time_point wait_until);
// Deletes the mappings for the internal ports in that order, each after the previous one
// has returned, then every other mapping the gateway holds or may hold (an add that got no
// answer), all by deadline.
void RemoveMappings(Gateway& gateway, const std::string& protocol,
                    std::span<const std::uint16_t> internal_ports,
                    std::chrono::steady_clock::time_point deadline);

// What the gateway is, for log lines and tests: "UPnP <control URL>", "NAT-PMP <address>" or
// "PCP <address>".
std::string Describe(Gateway& gateway);

}  // namespace monitor::nat
