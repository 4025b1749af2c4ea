// Inside the NAT traversal layer: the two back-ends (UPnP IGD over our own HTTP layer,
// NAT-PMP over a UDP socket of each exchange's own). Every exchange runs on the calling
// thread and ends, its socket closed, by its deadline or soon after its cancel flag is set.
// Not for use outside src/platform/nat*.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/result.h"

namespace monitor::platform::nat::detail {

using Clock = std::chrono::steady_clock;

// The bound of one exchange: the earlier of now + limit and deadline, or a cancel request.
// limit is also what a failure's text names.
struct Bound {
  std::chrono::milliseconds limit;
  Clock::time_point deadline = Clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;
  Clock::time_point End() const;
  bool Cancelled() const { return cancel != nullptr && cancel->load(); }
};

// The external address as the router gave it, checked: an IPv4 or IPv6 address that is not
// the unspecified one. The error never quotes the router's text.
Result<> CheckAddress(const std::string& text);

// What the router answered to one request.
struct Granted {
  std::string text{};  // an address, or the external port in decimal
  std::int64_t port = 0;
  std::int64_t lease = -1;   // NAT-PMP: the lifetime granted, seconds; a UPnP entry: the seconds it lists
  bool unknown = false;      // with an error: no answer, the router may or may not have done it
  bool unreachable = false;  // with an error: refused, reset or silent (the gateway may have moved)
  std::int64_t epoch = -1;   // NAT-PMP: the router's seconds since its start
  std::string client{};      // a UPnP entry: the internal client it forwards to
  int code = 0;              // UPnP, with an error: the router's error code
};
using Answer = Result<Granted>;

// What a UPnP gateway needs for its SOAP calls.
struct Igd {
  std::string control_url;
  std::string service_type;
  std::string lan_address;      // the device's address towards the gateway
  bool v2 = false;              // WANIPConnection:2 offers AddAnyPortMapping
  bool permanent_only = false;  // learnt from a 725 answer
  std::string user_agent;       // sent with every exchange
};

// SSDP search (or the given root description) and a readable external address, all by
// deadline. value: the first gateway whose external address could be read.
Result<Igd> UpnpDiscover(const std::string& root_url, std::chrono::milliseconds budget,
                         Clock::time_point deadline, std::chrono::milliseconds soap_limit,
                         const std::string& user_agent, std::uint16_t ssdp_port, bool multicast,
                         const std::atomic<bool>* cancel);
Answer UpnpExternalAddress(const Igd& igd, const Bound& bound);

// Told before each external port is asked for (false: ask no more) and after its answer
// (held: the router may now hold it, granted or unanswered).
struct AddHooks {
  std::function<bool(std::uint16_t external)> before;
  std::function<void(std::uint16_t external, bool held)> after;
};
// Asks for the external port remembered (the one last granted; then internal_port, then others
// on 718; on IGD v2 the router chooses after remembered); the port the router forwards.
// igd.permanent_only (a lease refused with 725 or 402) and igd.v2 are updated from the answers.
Answer UpnpAdd(Igd& igd, const std::string& protocol, std::uint16_t internal_port, std::uint16_t remembered,
               const std::string& description, std::chrono::seconds lease, const Bound& bound,
               const AddHooks& hooks);
// Asks once for exactly this external port (a renewal).
Answer UpnpRenew(Igd& igd, const std::string& protocol, std::uint16_t internal_port,
                 std::uint16_t external_port, const std::string& description, std::chrono::seconds lease,
                 const Bound& bound);
Answer UpnpDelete(const Igd& igd, const std::string& protocol, std::uint16_t external_port,
                  const Bound& bound);
// The router's own entry for the external port (GetSpecificPortMappingEntry): value.client,
// value.port (internal) and value.lease; an error with code 714 when it lists none.
Answer UpnpEntry(const Igd& igd, const std::string& protocol, std::uint16_t external_port,
                 const Bound& bound);
constexpr int kNoSuchEntryInArray = 714;
// The same router found again (an SSDP search sent to its address and, when multicast is on,
// to the group; a gateway at the same LAN address as igd's control URL), by deadline.
Result<Igd> UpnpFindAgain(const Igd& igd, std::uint16_t ssdp_port, bool multicast, Clock::time_point deadline,
                          std::chrono::milliseconds wait, const std::atomic<bool>* cancel);

// Towards gateway (dotted IPv4), or the default route's gateway when empty; ok when it tells
// its external address. value: the gateway, IPv4 in network byte order (0 on failure).
Result<std::uint32_t> NatpmpOpen(const std::string& gateway, const Bound& bound);
Answer NatpmpExternalAddress(std::uint32_t gateway, const Bound& bound);
// A lease of 0 with external port 0 removes the mapping.
Answer NatpmpMap(std::uint32_t gateway, const std::string& protocol, std::uint16_t internal_port,
                 std::uint16_t external_port, std::chrono::seconds lease, const Bound& bound);
std::string NatpmpDescribe(std::uint32_t gateway);

}  // namespace monitor::platform::nat::detail
