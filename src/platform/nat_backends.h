// Inside the NAT traversal layer: the two back-ends (UPnP IGD on miniupnpc, NAT-PMP on
// libnatpmp) and the bounded runner they share. Not for use outside src/platform/nat*.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace monitor::platform::nat::detail {

using Clock = std::chrono::steady_clock;

// Starts fn on a detached thread that blocks the agent's registered signals. False when no
// thread could be made.
bool StartDetached(std::function<void()> fn);

// Runs fn on a thread of its own and waits for its result until deadline. The libraries'
// own time-outs are fixed and longer than ours, so a call that overruns is left to finish
// on its own: fn must own (copy) everything it touches. None when the deadline passed.
template <class T>
std::optional<T> RunBounded(std::function<T()> fn, Clock::time_point deadline) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  bool started = StartDetached([slot, fn = std::move(fn)] {
    T value = fn();
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->done.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(slot->mutex);
  slot->done.wait_until(lock, deadline, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

// The external address as the router gave it, checked: an IPv4 or IPv6 address that is not
// the unspecified one. The error never quotes the router's text.
std::optional<std::string> CheckAddress(const std::string& text);

struct Answer {
  std::string text;  // an address, or the external port in decimal
  std::int64_t port = 0;
  std::optional<std::string> error;
};

// What a UPnP gateway needs for its SOAP calls; plain copies, so overrunning calls own theirs.
struct Igd {
  std::string control_url;
  std::string service_type;
  std::string lan_address;  // the device's address towards the gateway
  bool v2 = false;          // WANIPConnection:2 offers AddAnyPortMapping
  bool permanent_only = false;  // learnt from a 725 answer
};

struct UpnpFound {
  std::optional<Igd> igd;
  std::string external_address;
  std::optional<std::string> error;
};
// SSDP search (or the given root description) and a readable external address.
UpnpFound UpnpDiscover(const std::string& root_url, std::chrono::milliseconds budget,
                       std::chrono::milliseconds soap_limit);
Answer UpnpExternalAddress(const Igd& igd, std::chrono::milliseconds soap_limit);
// Asks for external port `first` (then the others on 718); the port the router forwards.
Answer UpnpAdd(Igd& igd, const std::string& protocol, std::uint16_t internal_port,
               std::uint16_t remembered, const std::string& description, std::chrono::seconds lease,
               std::chrono::milliseconds soap_limit);
std::optional<std::string> UpnpDelete(const Igd& igd, const std::string& protocol, std::uint16_t external_port,
                                      std::chrono::milliseconds soap_limit);

class Natpmp;  // one libnatpmp handle (a UDP socket connected to the gateway)
struct NatpmpFound {
  std::shared_ptr<Natpmp> handle;
  std::string external_address;
  std::optional<std::string> error;
};
// Towards gateway (dotted IPv4), or the default route's gateway when empty. Each request
// waits at most limit for its answer.
NatpmpFound NatpmpOpen(const std::string& gateway, std::chrono::milliseconds limit);
Answer NatpmpExternalAddress(Natpmp& handle, std::chrono::milliseconds limit);
Answer NatpmpMap(Natpmp& handle, const std::string& protocol, std::uint16_t internal_port,
                 std::uint16_t external_port, std::chrono::seconds lease, std::chrono::milliseconds limit);
std::string NatpmpDescribe(const Natpmp& handle);

}  // namespace monitor::platform::nat::detail
