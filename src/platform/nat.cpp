#include "platform/nat.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>
#include <utility>

#include "agent/settings.h"
#include "platform/background.h"
#include "platform/nat_backends.h"
#include "platform/progress.h"

namespace monitor::platform::nat {

using detail::Clock;

class Gateway {
 public:
  explicit Gateway(detail::Igd igd) : igd_(std::move(igd)) {}
  explicit Gateway(std::shared_ptr<detail::Natpmp> natpmp) : natpmp_(std::move(natpmp)) {}

  // One operation at a time: libnatpmp keeps one pending request per handle, and the
  // remembered ports are read and written around the router's answers.
  std::mutex mutex;
  std::optional<detail::Igd> igd_;
  std::shared_ptr<detail::Natpmp> natpmp_;
  std::map<std::pair<std::string, std::uint16_t>, std::uint16_t> made;  // (protocol, internal) -> external
};

namespace detail {

bool StartDetached(std::function<void()> fn) {
  sigset_t block = platform::RegisteredSignals();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  bool started = true;
  try {
    std::thread([fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        // nothing to report to: the waiting side times out
      }
    }).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

std::optional<std::string> CheckAddress(const std::string& text) {
  if (text.empty()) return "the router reported no external address";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (v4.s_addr == 0) return "the router reported the unspecified external address 0.0.0.0";
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "the router reported the unspecified external address ::";
    return std::nullopt;
  }
  return "the router's external address is not an IP address";
}

}  // namespace detail

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string Seconds(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The race between the two searches: the first working gateway wins, the other search is
// left to end by itself and its result dropped.
struct Race {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Gateway> winner;
  std::optional<std::string> upnp_error, natpmp_error;
  int finished = 0;
};

}  // namespace

Discovered DiscoverGateway() {
  progress::BoundedWait bounded(timing.nat_discovery);
  // Copies: the searches may outlive this call, and tests rewrite these between runs.
  const std::string root_url = settings.igd_url;
  const std::string natpmp_gateway = settings.natpmp_gateway;
  const auto budget = timing.nat_discovery;
  const auto soap = timing.nat_soap;
  const auto natpmp_request = timing.natpmp_request;
  const auto deadline = Clock::now() + budget;

  auto race = std::make_shared<Race>();
  auto finish = [race](std::shared_ptr<Gateway> found, std::optional<std::string> error, bool upnp) {
    std::lock_guard lock(race->mutex);
    if (found && !race->winner) race->winner = std::move(found);
    if (error) (upnp ? race->upnp_error : race->natpmp_error) = std::move(error);
    ++race->finished;
    race->changed.notify_all();
  };

  bool upnp_started = detail::StartDetached([=] {
    detail::UpnpFound found = detail::UpnpDiscover(root_url, budget, soap);
    if (!found.igd) return finish(nullptr, found.error, true);
    finish(std::make_shared<Gateway>(std::move(*found.igd)), std::nullopt, true);
  });
  if (!upnp_started) finish(nullptr, "cannot start the search", true);
  bool natpmp_started = detail::StartDetached([=] {
    detail::NatpmpFound found = detail::NatpmpOpen(natpmp_gateway, std::min(budget, natpmp_request));
    if (!found.handle) return finish(nullptr, found.error, false);
    finish(std::make_shared<Gateway>(std::move(found.handle)), std::nullopt, false);
  });
  if (!natpmp_started) finish(nullptr, "cannot start the search", false);

  std::unique_lock lock(race->mutex);
  race->changed.wait_until(lock, deadline, [&] { return race->winner || race->finished == 2; });
  if (race->winner) return {race->winner, std::nullopt};
  std::string error = race->finished == 2 ? "no gateway found" : "no gateway found within " + Seconds(budget);
  error += ": UPnP: " + race->upnp_error.value_or("no answer");
  error += "; NAT-PMP: " + race->natpmp_error.value_or("no answer");
  return {nullptr, error};
}

namespace {
// One exchange with the router, after another thread's (the lock) at most.
progress::BoundedWait RouterExchange() { return progress::BoundedWait(2 * std::max(timing.nat_soap, timing.natpmp_request)); }
}  // namespace

ExternalAddressResult GetExternalAddress(Gateway& gateway) {
  auto bounded = RouterExchange();
  std::lock_guard lock(gateway.mutex);
  detail::Answer answer =
      gateway.igd_ ? detail::UpnpExternalAddress(*gateway.igd_, timing.nat_soap)
                   : detail::NatpmpExternalAddress(*gateway.natpmp_, timing.natpmp_request);
  if (answer.error) return {"", answer.error};
  return {answer.text, std::nullopt};
}

MappingResult AddPortMapping(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port,
                             const std::string& description, std::chrono::seconds lease) {
  auto bounded = RouterExchange();
  std::lock_guard lock(gateway.mutex);
  auto key = std::make_pair(Lower(protocol), internal_port);
  auto known = gateway.made.find(key);
  std::uint16_t remembered = known == gateway.made.end() ? 0 : known->second;
  detail::Answer answer;
  if (gateway.igd_) {
    answer = detail::UpnpAdd(*gateway.igd_, protocol, internal_port, remembered, description, lease, timing.nat_soap);
  } else {
    answer = detail::NatpmpMap(*gateway.natpmp_, protocol, internal_port, internal_port, lease, timing.natpmp_request);
  }
  if (answer.error) return {answer.port, answer.error};
  // A router that names no port still made a mapping: remember the port asked for.
  auto kept = static_cast<std::uint16_t>(answer.port > 0 && answer.port <= 65535 ? answer.port : internal_port);
  gateway.made[key] = kept;
  return {answer.port, std::nullopt};
}

std::optional<std::string> DeletePortMapping(Gateway& gateway, const std::string& protocol,
                                             std::uint16_t internal_port) {
  auto bounded = RouterExchange();
  std::lock_guard lock(gateway.mutex);
  auto key = std::make_pair(Lower(protocol), internal_port);
  auto known = gateway.made.find(key);
  std::uint16_t external = known == gateway.made.end() ? internal_port : known->second;
  std::optional<std::string> error;
  if (gateway.igd_) {
    error = detail::UpnpDelete(*gateway.igd_, protocol, external, timing.nat_soap);
  } else {
    error =
        detail::NatpmpMap(*gateway.natpmp_, protocol, internal_port, 0, std::chrono::seconds(0), timing.natpmp_request)
            .error;
  }
  if (!error && known != gateway.made.end()) gateway.made.erase(known);
  return error;
}

std::string Describe(Gateway& gateway) {
  std::lock_guard lock(gateway.mutex);
  if (gateway.igd_) return "UPnP " + gateway.igd_->control_url;
  return "NAT-PMP " + detail::NatpmpDescribe(*gateway.natpmp_);
}

}  // namespace monitor::platform::nat
