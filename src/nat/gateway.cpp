#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "nat/address.h"
#include "nat/backend.h"
#include "nat/choice.h"
#include "nat/nat.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/progress.h"
#include "platform/text.h"

namespace monitor::nat {

using detail::Answer;
using detail::Backend;
using detail::Bound;
using detail::Clock;
using platform::Lower;
using std::chrono::milliseconds;

namespace {

using Key = std::pair<std::string, std::uint16_t>;  // (protocol in lower case, internal port)

// What a search that could not run, or that ended without a word, reports for its back-end.
constexpr char kCannotStartSearch[] = "cannot start the search";
constexpr char kNoAnswer[] = "no answer";

// Told once per external address that means another NAT in front (double or carrier NAT):
// the mappings are still made and the address reported, but nobody outside reaches them.
constexpr char kBehindNatHead[] = "double NAT: the router's external address ";
constexpr char kBehindNatTail[] =
    " is not public (another NAT stands in front of the router): the mappings on this router cannot "
    "reach the device from the internet\n";

// The searches, one per protocol, all run at once; the name is what a failed search's text
// calls it. PCP searches beside NAT-PMP on the same port, in the same search.
struct Searcher {
  const char* name;
  detail::Finder find;
};
constexpr Searcher kSearchers[] = {
    {"UPnP", detail::FindUpnp},
    {"NAT-PMP", detail::FindPortControl},  // PCP too, ranked first at the same gateway
};
constexpr std::size_t kSearches = std::size(kSearchers);

struct Held {
  std::uint16_t external = 0;
  std::string description;
  std::chrono::seconds lease{0};  // as granted; 0 permanent
  Clock::time_point renew_at = Clock::time_point::max();
};

Clock::time_point NextRenewal(std::chrono::seconds lease) {
  if (lease.count() <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(lease) / 3;
}

}  // namespace

class Gateway {
 public:
  Gateway(std::unique_ptr<Backend> backend, const Options& options)
      : backend_(std::move(backend)), call_bound_(2 * std::max(options.soap, options.natpmp_request)) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() { StopKeeper(); }

  // Safe from any thread without the mutex: what it learns from the router it guards itself.
  Backend& backend() const { return *backend_; }
  milliseconds Limit() const { return backend_->Limit(); }
  // One router call as the watchdog sees it: two exchanges' worth of either kind.
  milliseconds CallBound() const { return call_bound_; }

  // Held only for short bookkeeping, never across an exchange with the router.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Held> held;  // granted, by internal port
  std::set<std::tuple<std::string, std::uint16_t, std::uint16_t>>
      maybe;                            // (protocol, internal, external) unanswered
  bool closed = false;                  // no add or renewal any more
  int in_flight = 0;                    // adds under way
  std::optional<Key> renewing;          // the mapping the keeper is renewing right now
  std::optional<std::string> external;  // the external address last read
  std::atomic<bool> cut_adds{false};
  std::atomic<bool> cut_keeper{false};
  std::thread keeper;

  // With mutex held.
  void StartKeeperLocked() {
    if (keeper.joinable() || closed) return;
    keeper = platform::StartThread([this] {
               KeepMappings();
             }).value;  // none made: tried again with the next grant
  }

  void StopKeeper() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      cut_keeper = true;
      changed.notify_all();
    }
    if (keeper.joinable() && keeper.get_id() != std::this_thread::get_id()) keeper.join();
  }

 private:
  void KeepMappings();

  const std::unique_ptr<Backend> backend_;
  const milliseconds call_bound_;
};

void Gateway::KeepMappings() {
  std::unique_lock lock(mutex);
  while (!closed) {
    auto due = held.end();
    for (auto it = held.begin(); it != held.end(); ++it)
      if (due == held.end() || it->second.renew_at < due->second.renew_at) due = it;
    if (due == held.end() || due->second.renew_at > Clock::now()) {
      auto until = due == held.end() ? Clock::time_point::max() : due->second.renew_at;
      if (until == Clock::time_point::max()) {
        changed.wait(lock);
      } else {
        changed.wait_until(lock, until);
      }
      continue;
    }
    const Key key = due->first;
    const Held was = due->second;
    due->second.renew_at = NextRenewal(was.lease);  // also the retry after a failure
    renewing = key;
    lock.unlock();

    Answer answer;
    try {
      answer = backend_->Renew({key.first, key.second, was.description, was.lease}, was.external,
                               Bound{Limit(), Clock::time_point::max(), &cut_keeper});
    } catch (const std::exception& e) {
      answer = Answer::Failed(detail::Fault::kLocal,
                              e.what());  // e.g. no descriptor left: tried again on the same schedule
    }

    lock.lock();
    renewing.reset();
    changed.notify_all();
    if (closed) break;
    auto now = held.find(key);
    if (now == held.end() || now->second.external != was.external) continue;  // deleted or replaced meanwhile
    if (!answer.ok()) {
      lock.unlock();
      platform::log::Err("port keeper: " + platform::Upper(key.first) + " " + std::to_string(key.second) +
                         " -> " + std::to_string(was.external) + " not renewed: " + *answer.error + "\n");
      lock.lock();
      continue;
    }
    if (answer.value.lease >= 0) now->second.lease = std::chrono::seconds(answer.value.lease);
    now->second.renew_at = NextRenewal(now->second.lease);
  }
}

namespace detail {

platform::Result<> CheckAddress(const std::string& text) {
  if (text.empty()) return {"the router reported no external address"};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (v4.s_addr == 0) return {"the router reported the unspecified external address 0.0.0.0"};
    return {};
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return {"the router reported the unspecified external address ::"};
    return {};
  }
  return {"the router's external address is not an IP address"};
}

}  // namespace detail

Result<std::shared_ptr<Gateway>> DiscoverGateway(const Options& options) {
  platform::progress::BoundedWait bounded(options.discovery);
  const auto budget = options.discovery;
  const auto deadline = Clock::now() + budget;
  // The searches run a little past our own deadline, so that at it they are still under
  // way (and reported so) rather than finishing on the edge; they are cut there.
  const auto search_deadline = deadline + milliseconds(250);
  // Once a gateway is found, the others still have this long to answer before the choice
  // (an SSDP search alone listens for up to 2 s).
  const auto window =
      std::clamp<milliseconds>(budget * 2 / 5, std::chrono::seconds(1), std::chrono::seconds(4));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<detail::Candidate> candidates;
  std::optional<Clock::time_point> first_found;
  bool chosen = false;  // what comes after the choice is not weighed
  std::array<std::optional<std::string>, kSearches> errors;
  std::size_t finished = 0;
  std::atomic<bool> cut{false};
  auto finish = [&](std::size_t i, detail::Found found) {
    std::lock_guard lock(mutex);
    if (chosen) return;
    for (auto& candidate : found.gateways) candidates.push_back(std::move(candidate));
    if (!candidates.empty() && !first_found) first_found = Clock::now();
    if (found.error) errors[i] = std::move(found.error);
    ++finished;
    changed.notify_all();
  };

  const detail::Search search{options, budget, search_deadline, &cut};
  std::array<std::thread, kSearches> threads;
  for (std::size_t i = 0; i < kSearches; ++i) {
    // A search that throws (no descriptor left for its socket) is a failed search, not a dead process.
    threads[i] = platform::StartThread([&, i] {
                   try {
                     finish(i, kSearchers[i].find(search));
                   } catch (const std::exception& e) {
                     finish(i, {{}, e.what()});
                   }
                 }).value;
    if (!threads[i].joinable()) finish(i, {{}, kCannotStartSearch});
  }
  // The gateway of the default route, as the settings name it or the routing table holds it.
  const std::string default_gateway =
      options.natpmp_gateway.empty() ? DefaultGateway().value_or("") : options.natpmp_gateway;

  std::unique_lock lock(mutex);
  while (finished < kSearches) {
    auto until = first_found ? std::min(deadline, *first_found + window) : deadline;
    if (changed.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) break;
  }
  chosen = true;
  Result<std::shared_ptr<Gateway>> out;
  if (!candidates.empty()) {
    auto best = std::min_element(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
      return Better(a.standing, b.standing, default_gateway);
    });
    out.value = std::make_shared<Gateway>(std::move(best->backend), options);
  } else {
    std::string error =
        finished == kSearches ? "no gateway found" : "no gateway found within " + platform::LimitText(budget);
    for (std::size_t i = 0; i < kSearches; ++i)
      error += std::string(i == 0 ? ": " : "; ") + kSearchers[i].name + ": " + errors[i].value_or(kNoAnswer);
    out.error = std::move(error);
  }
  lock.unlock();
  cut = true;  // the other searches, if still under way, end within a few tens of ms
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  return out;
}

namespace {
// One router call, as a bounded wait: two exchanges' worth. An add that tries other ports
// may run past it, which the watchdog's progress gap allows.
platform::progress::BoundedWait RouterExchange(const Gateway& gateway) {
  return platform::progress::BoundedWait(gateway.CallBound());
}
}  // namespace

Result<std::string> GetExternalAddress(Gateway& gateway) {
  auto bounded = RouterExchange(gateway);
  Answer answer = gateway.backend().ExternalAddress(Bound{gateway.Limit()});
  if (!answer.ok()) return {"", answer.error};
  bool tell = false;
  {
    std::lock_guard lock(gateway.mutex);
    if (gateway.external != answer.value.text) {
      gateway.external = answer.value.text;
      tell = ReachOf(answer.value.text) == Reach::kBehindNat;
    }
  }
  if (tell) platform::log::Err(kBehindNatHead + answer.value.text + kBehindNatTail);
  return {answer.value.text, std::nullopt};
}

Result<std::int64_t> AddPortMapping(Gateway& gateway, const std::string& protocol,
                                    std::uint16_t internal_port, const std::string& description,
                                    std::chrono::seconds lease) {
  auto bounded = RouterExchange(gateway);
  const Key key{Lower(protocol), internal_port};
  std::uint16_t remembered = 0;
  {
    std::lock_guard lock(gateway.mutex);
    if (gateway.closed) return {0, "the agent is shutting down: no new port mapping"};
    ++gateway.in_flight;
    if (auto known = gateway.held.find(key); known != gateway.held.end()) remembered = known->second.external;
  }

  detail::AddHooks hooks;
  hooks.before = [&](std::uint16_t external) {
    std::lock_guard lock(gateway.mutex);
    if (gateway.closed) return false;
    gateway.maybe.insert({key.first, internal_port, external});
    return true;
  };
  hooks.after = [&](std::uint16_t external, bool held) {
    if (held) return;  // granted (made held below) or unanswered: stays a maybe until then
    std::lock_guard lock(gateway.mutex);
    gateway.maybe.erase({key.first, internal_port, external});
  };

  Answer answer =
      gateway.backend().Map({protocol, internal_port, description, lease}, remembered,
                            Bound{gateway.Limit(), Clock::time_point::max(), &gateway.cut_adds}, hooks);

  std::lock_guard lock(gateway.mutex);
  --gateway.in_flight;
  gateway.changed.notify_all();
  if (!answer.ok()) return {answer.value.port, answer.error};
  // A router that names no port still made a mapping: remember the port asked for.
  auto kept = static_cast<std::uint16_t>(
      answer.value.port > 0 && answer.value.port <= 65535 ? answer.value.port : internal_port);
  Held entry;
  entry.external = kept;
  entry.description = description;
  entry.lease = answer.value.lease >= 0 ? std::chrono::seconds(answer.value.lease) : lease;
  entry.renew_at = NextRenewal(entry.lease);
  for (auto it = gateway.maybe.begin(); it != gateway.maybe.end();) {
    // What was asked for and answered by this grant is no longer a maybe.
    if (std::get<0>(*it) == key.first && std::get<1>(*it) == internal_port && std::get<2>(*it) == kept) {
      it = gateway.maybe.erase(it);
    } else {
      ++it;
    }
  }
  gateway.held[key] = entry;
  gateway.StartKeeperLocked();
  gateway.changed.notify_all();
  return {answer.value.port, std::nullopt};
}

namespace {

// One deletion by protocol, internal and external port; erases what it removed.
Result<> Delete(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port,
                std::uint16_t external, const Bound& bound) {
  const Key key{Lower(protocol), internal_port};
  {
    // A renewal of this mapping already under way would put it back after the deletion: let
    // it end first, and hold further ones until the deletion has its answer.
    std::unique_lock lock(gateway.mutex);
    gateway.changed.wait_until(lock, bound.End(), [&] { return gateway.renewing != key; });
    if (auto known = gateway.held.find(key); known != gateway.held.end())
      known->second.renew_at = Clock::time_point::max();
  }
  Backend& backend = gateway.backend();
  Answer answer = backend.Unmap(protocol, internal_port, external, bound);
  std::lock_guard lock(gateway.mutex);
  auto known = gateway.held.find(key);
  if (!answer.ok()) {
    if (known != gateway.held.end()) {  // still held: kept alive as before
      known->second.renew_at = NextRenewal(known->second.lease);
      gateway.changed.notify_all();
    }
    return {answer.error};
  }
  // Whatever the router named by the same port is gone.
  const std::uint16_t removed = backend.RouterKey(internal_port, external);
  const std::string& lower = key.first;
  if (known != gateway.held.end() && backend.RouterKey(internal_port, known->second.external) == removed)
    gateway.held.erase(known);
  for (auto it = gateway.maybe.begin(); it != gateway.maybe.end();) {
    bool same = std::get<0>(*it) == lower && backend.RouterKey(std::get<1>(*it), std::get<2>(*it)) == removed;
    it = same ? gateway.maybe.erase(it) : std::next(it);
  }
  return {};
}

std::uint16_t ExternalFor(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port) {
  std::lock_guard lock(gateway.mutex);
  auto known = gateway.held.find({Lower(protocol), internal_port});
  return known == gateway.held.end() ? internal_port : known->second.external;
}

}  // namespace

Result<> DeletePortMapping(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port) {
  auto bounded = RouterExchange(gateway);
  return Delete(gateway, protocol, internal_port, ExternalFor(gateway, protocol, internal_port),
                Bound{gateway.Limit()});
}

void StopChanges(Gateway& gateway, Clock::time_point wait_until) {
  gateway.StopKeeper();
  std::unique_lock lock(gateway.mutex);
  if (!gateway.changed.wait_until(lock, wait_until, [&] { return gateway.in_flight == 0; })) {
    gateway.cut_adds = true;
    gateway.changed.wait(lock, [&] { return gateway.in_flight == 0; });
  }
}

void RemoveMappings(Gateway& gateway, const std::string& protocol,
                    std::span<const std::uint16_t> internal_ports, Clock::time_point deadline) {
  const Bound bound{gateway.Limit(), deadline};
  const Backend& backend = gateway.backend();
  std::set<std::pair<std::string, std::uint16_t>> asked;  // (protocol, the port naming it on the router)
  for (std::uint16_t port : internal_ports) {
    std::uint16_t external = ExternalFor(gateway, protocol, port);
    Delete(gateway, protocol, port, external, bound);  // its outcome changes nothing
    asked.insert({Lower(protocol), backend.RouterKey(port, external)});
  }
  // Then whatever else is or may be on the router, once each.
  std::vector<std::tuple<std::string, std::uint16_t, std::uint16_t>> rest;
  {
    std::lock_guard lock(gateway.mutex);
    for (const auto& [key, entry] : gateway.held) rest.emplace_back(key.first, key.second, entry.external);
    for (const auto& entry : gateway.maybe) rest.push_back(entry);
  }
  for (const auto& [proto, internal, external] : rest) {
    if (Clock::now() >= deadline) break;
    if (!asked.insert({proto, backend.RouterKey(internal, external)}).second) continue;
    Delete(gateway, proto, internal, external, bound);
  }
}

std::string Describe(Gateway& gateway) {
  return gateway.backend().Describe();
}

}  // namespace monitor::nat
