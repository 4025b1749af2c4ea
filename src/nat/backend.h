// Inside the NAT traversal layer: what every protocol's back-end offers the gateway handle
// (the handle, its port keeper and the shutdown know no protocol), and the search that finds
// a back-end's gateways. Every exchange runs on the calling thread and ends, its socket
// closed, by its deadline or soon after its context is cancelled. Not for use outside src/nat/.
//
// One back-end per protocol: upnp.cpp (UPnP IGD, its SOAP actions over our own HTTP layer in
// upnp_soap.cpp, its IPv6 firewall in upnp_pinholes.cpp), natpmp.cpp (NAT-PMP) and pcp.cpp
// (PCP, searched beside NAT-PMP; its IPv6 firewall in pcp_pinholes.cpp, what the two share in
// pcp_exchange.h), both over port 5351's transport (port_control_transport.h: a UDP socket of
// each exchange's own, the resend schedule, the gateway look-up). A new protocol is one more
// file with a Backend and a Finder, and one more
// row in the handle's list of searches (gateway.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nat/choice.h"
#include "nat/ipv6_address.h"
#include "nat/nat.h"
#include "platform/context.h"

namespace monitor::nat::detail {

using Clock = std::chrono::steady_clock;

// The bound of one exchange: the earlier of now + limit and the context's deadline, or the
// context's cancel. limit is also what a failure's text names.
struct Bound {
  std::chrono::milliseconds limit;
  platform::Context context{};
  Clock::time_point End() const;
  bool Cancelled() const { return context.Cancelled(); }
};

// Why an exchange with a router failed. Code branches on these, never on the failure's text
// (which is for people and stays as it is).
enum class Fault {
  kNone,
  kTimeout,      // no answer by the deadline: the router may or may not have done it
  kCancelled,    // cut by its context's cancel: as unknown as a time-out
  kRefused,      // the router could not be reached: connection refused, reset, unreachable
  kRouterError,  // the router answered with an error; code holds its number
  kMalformed,    // an answer that could not be read (or an unusable value in it)
  kStopped,      // not asked: the agent is shutting down
  kUnsupported,  // a request this back-end cannot make (e.g. an unknown protocol name)
  kLocal,        // this device could not make the exchange (no socket, no route)
};

// What the router answered to one request.
struct Granted {
  std::string text{};  // an address, or the external port in decimal
  std::int64_t port = 0;
  std::int64_t lease = -1;  // the lease granted, seconds (0 permanent); -1 none named
  std::int64_t epoch = -1;  // NAT-PMP: the router's seconds since its start (its table with it)
  bool mine = false;        // an entry read back: it forwards to this device
};

// The outcome of one exchange: its value, and on failure the text, its kind and (router
// errors) the router's code.
struct Answer {
  Granted value{};
  std::optional<std::string> error{};
  Fault fault = Fault::kNone;
  int code = 0;

  bool ok() const { return !error; }
  // No answer came: the router may hold what was asked for.
  bool Unknown() const { return fault == Fault::kTimeout || fault == Fault::kCancelled; }
  static Answer Failed(Fault fault, std::string error, int code = 0) {
    return {{}, std::move(error), fault, code};
  }
};

// The external address as the router gave it, checked: an IPv4 or IPv6 address that is not
// the unspecified one. The error never quotes the router's text.
platform::Result<> CheckAddress(const std::string& text);

// Told before each external port is asked for (false: ask no more) and after its answer
// (held: the router may now hold it, granted or unanswered).
struct AddHooks {
  std::function<bool(std::uint16_t external)> before;
  std::function<void(std::uint16_t external, bool held)> after;
};

// One mapping as the agent asks for it.
struct Request {
  std::string protocol;  // "tcp" or "udp", any case
  std::uint16_t internal_port = 0;
  std::string description;
  std::chrono::seconds lease{0};
};

class PinholeBackend;

// One gateway reached over one protocol. Shared by the handle's callers and its keeper: every
// member may be called from several threads at once (what a back-end learns from the router,
// e.g. that it takes permanent leases only, it guards itself).
class Backend {
 public:
  virtual ~Backend() = default;

  virtual Answer ExternalAddress(const Bound& bound) = 0;
  // A new mapping: the external port (value.port, 0 when the router names none) and the
  // lease (value.lease) granted. remembered: the external port granted before, 0 none.
  virtual Answer Map(const Request& request, std::uint16_t remembered, const Bound& bound,
                     const AddHooks& hooks) = 0;
  // Asks once again for exactly this mapping (the keeper's renewal).
  virtual Answer Renew(const Request& request, std::uint16_t external_port, const Bound& bound) = 0;
  virtual Answer Unmap(const std::string& protocol, std::uint16_t internal_port, std::uint16_t external_port,
                       const Bound& bound) = 0;

  // What it is, for log lines and tests: "UPnP <control URL>", "NAT-PMP <address>", "PCP <address>".
  virtual std::string Describe() const = 0;
  // The port that names a mapping on this router (a deletion removes whatever holds it).
  virtual std::uint16_t RouterKey(std::uint16_t internal_port, std::uint16_t external_port) const = 0;
  // One exchange with this gateway.
  virtual std::chrono::milliseconds Limit() const = 0;

  // Whether a deletion removes the mapping of that port whoever made it (so one not granted
  // to this device is read back first).
  virtual bool DeletesAnyOwner() const { return false; }
  // The router's own entry for the mapping named by external_port: value.port its internal
  // port, value.lease the seconds it lists, value.mine whether it forwards to this device; a
  // router error with code kNoSuchEntry when it lists none.
  virtual Answer Entry(const std::string&, std::uint16_t, const Bound&) {
    return Answer::Failed(Fault::kUnsupported, "no entries to read");
  }
  // The same router found again after it stopped answering where it was (a reboot that moved
  // its port); true when it was, and it is used from now on.
  virtual bool FindAgain(const Bound&) { return false; }

  // The same gateway's control of its IPv6 firewall, when it offers one (found with the
  // gateway, or asked for within bound); none: the router takes no pinholes. Called once per
  // gateway; what it returns lives no longer than this back-end.
  virtual std::unique_ptr<PinholeBackend> Pinholes(const Bound&) { return nullptr; }
};

// One pinhole the router opened: what its update and its closing need.
struct Pinhole {
  Ipv6Bytes client{};             // the device's address it opens to
  std::string id;                 // how the router names it, as the back-end keeps it (opaque)
  std::chrono::seconds lease{0};  // the lease granted
};

// The outcome of one pinhole exchange; failures as for the mappings (Answer).
struct PinholeAnswer {
  Pinhole value{};
  std::optional<std::string> error{};
  Fault fault = Fault::kNone;
  int code = 0;       // the router's own error number, router errors only
  bool gone = false;  // router error: it holds no such pinhole (forgotten, or its lease ran out)

  bool ok() const { return !error; }
  bool Unknown() const { return fault == Fault::kTimeout || fault == Fault::kCancelled; }
  static PinholeAnswer Failed(Fault fault, std::string error, int code = 0, bool gone = false) {
    return {{}, std::move(error), fault, code, gone};
  }
};

// A gateway's IPv6 firewall: a pinhole lets TCP from anywhere to one port of one of the
// device's global addresses, for a finite lease. The port is always the IPFS swarm port
// (pinhole_codec.h says why); nothing here takes another. Every call is one bounded
// exchange (or, for Open, the few that the protocol needs: a status read, then the add),
// like Backend's, on the calling thread; thread-safe as Backend is.
class PinholeBackend {
 public:
  virtual ~PinholeBackend() = default;

  // Opens the swarm port to client for lease (held within what the protocol allows); the
  // firewall refusing (disabled, no inbound pinholes) is a router error.
  virtual PinholeAnswer Open(const Ipv6Bytes& client, std::chrono::seconds lease, const Bound& bound) = 0;
  // Extends pinhole to lease; value is the pinhole as it stands now.
  virtual PinholeAnswer Update(const Pinhole& pinhole, std::chrono::seconds lease, const Bound& bound) = 0;
  virtual PinholeAnswer Close(const Pinhole& pinhole, const Bound& bound) = 0;

  // For log lines and tests: "UPnP <control URL>", "PCP <address>".
  virtual std::string Describe() const = 0;
  // One exchange with this gateway.
  virtual std::chrono::milliseconds Limit() const = 0;
};

constexpr int kNoSuchEntry = 714;  // UPnP NoSuchEntryInArray

// The gateway's port for NAT-PMP and PCP.
inline constexpr std::uint16_t kPortControlPort = 5351;

// A PCP server on IPv6: the gateway's address, its interface for a link-local one (0: none),
// its port (5351; another in tests).
struct Pcp6Gateway {
  Ipv6Bytes address{};
  unsigned scope = 0;
  std::uint16_t port = kPortControlPort;
};
// The default IPv6 route's gateway (the kernel's routes at route_list); none without one.
std::optional<Pcp6Gateway> DefaultPcp6Gateway(const std::string& route_list);
// "2001:db8:1::1", "fe80::1%eth0", "[::1]:40000" (a port other than 5351).
std::string Pcp6Text(const Pcp6Gateway& gateway);
// The gateway's IPv6 firewall over PCP, when it answers a PCP request there within bound;
// none otherwise. Each of its exchanges is bounded by request, as for PCP over IPv4.
std::unique_ptr<PinholeBackend> FindPcpPinholes(const Pcp6Gateway& gateway, std::chrono::milliseconds request,
                                                const Bound& bound);

// What a search takes: the options of DiscoverGateway, its budget, and its context (the
// search's deadline, and the cancel that ends the searches still under way after the choice).
// gateway: the only address whose answers count (trust.h); none: no answer counts. ignored:
// where the hosts it leaves out are listed (trust.h), none: only told.
class IgnoredHosts;
struct Search {
  const Options& options;
  std::chrono::milliseconds budget;
  platform::Context context;
  std::optional<std::string> gateway{};
  IgnoredHosts* ignored = nullptr;
};
// One gateway a search found, with what the choice among gateways weighs of it.
struct Candidate {
  std::unique_ptr<Backend> backend;
  Standing standing;
};
// The gateways a search found; none: error says why (none with no error: no answer).
struct Found {
  std::vector<Candidate> gateways;
  std::optional<std::string> error;
};
using Finder = Found (*)(const Search& search);

// NAT-PMP's external address request to gateway (IPv4, network byte order), for the PCP
// back-end at a gateway that speaks both.
Answer NatpmpExternalAddress(std::uint32_t gateway, const Bound& bound);

Found FindUpnp(const Search& search);
Found FindNatpmp(const Search& search);
Found FindPcp(const Search& search);
// PCP and NAT-PMP on their shared port: the gateway over PCP when it speaks it, then over NAT-PMP.
Found FindPortControl(const Search& search);

}  // namespace monitor::nat::detail
