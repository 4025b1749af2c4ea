#include "platform/nat.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/background.h"
#include "platform/log.h"
#include "platform/nat_backends.h"
#include "platform/progress.h"
#include "platform/text.h"

namespace monitor::platform::nat {

using detail::Clock;
using std::chrono::milliseconds;

namespace {

using Key = std::pair<std::string, std::uint16_t>;  // (protocol in lower case, internal port)

// What a search that could not run, or that ended without a word, reports for its back-end.
constexpr char kCannotStartSearch[] = "cannot start the search";
constexpr char kNoAnswer[] = "no answer";

constexpr int kHealAfter = 3;  // UPnP exchanges in a row that found nobody at the control URL

struct Held {
  std::uint16_t external = 0;
  std::string description;
  std::chrono::seconds lease{0};  // as granted; 0 permanent
  Clock::time_point renew_at = Clock::time_point::max();
  Clock::time_point read_at = Clock::time_point::min();  // the next read-back, after a renewal
};

// An add or renewal cut at shutdown: the router may still carry it out until `until`.
struct Cut {
  std::string protocol;
  std::uint16_t internal = 0, external = 0;
  Clock::time_point until;
};

std::string Named(const Key& key, std::uint16_t external) {
  return Upper(key.first) + " " + std::to_string(key.second) + " -> " + std::to_string(external);
}

Clock::time_point NextRenewal(std::chrono::seconds lease) {
  if (lease.count() <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(lease) / 3;
}

}  // namespace

class Gateway {
 public:
  Gateway(detail::Igd igd, const Options& options)
      : igd_(std::move(igd)),
        soap_(options.soap),
        natpmp_request_(options.natpmp_request),
        discovery_(options.discovery),
        ssdp_port_(options.ssdp_port),
        multicast_(options.root_url.empty()) {}
  Gateway(std::uint32_t natpmp, const Options& options)
      : natpmp_(natpmp),
        soap_(options.soap),
        natpmp_request_(options.natpmp_request),
        discovery_(options.discovery),
        ssdp_port_(options.ssdp_port),
        multicast_(options.root_url.empty()) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() { StopKeeper(); }

  // Held only for short bookkeeping, never across an exchange with the router.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<detail::Igd> igd_;  // its flags change with the router's answers
  std::uint32_t natpmp_ = 0;
  const milliseconds soap_;            // one SOAP exchange with a UPnP gateway
  const milliseconds natpmp_request_;  // one request to a NAT-PMP gateway
  const milliseconds discovery_;       // a search for the same router again
  const std::uint16_t ssdp_port_;
  const bool multicast_;                      // searched by SSDP at first (no root URL given)
  std::map<Key, Held> held;                   // granted, by internal port
  std::map<Key, std::uint16_t> last_granted;  // asked for first, also after a deletion
  std::vector<Cut> cut;                       // adds and renewals cut at shutdown
  int unreachable_in_row = 0;                 // UPnP exchanges that found nobody
  bool healing = false;                       // a search for the same router under way
  bool entry_unreadable = false;              // the router cannot answer a read-back
  std::optional<std::pair<std::uint32_t, Clock::time_point>> epoch;  // NAT-PMP: last seen, when
  std::atomic<bool> cut_heal{false};
  std::set<std::tuple<std::string, std::uint16_t, std::uint16_t>>
      maybe;                    // (protocol, internal, external) unanswered
  bool closed = false;          // no add or renewal any more
  int in_flight = 0;            // adds under way
  std::optional<Key> renewing;  // the mapping the keeper is renewing right now
  std::atomic<bool> cut_adds{false};
  std::atomic<bool> cut_keeper{false};
  std::thread keeper;

  bool Upnp() const { return igd_.has_value(); }
  // One exchange with this gateway, and one router call as the watchdog sees it (two
  // exchanges' worth of either kind).
  milliseconds Limit() const { return Upnp() ? soap_ : natpmp_request_; }
  milliseconds CallBound() const { return 2 * std::max(soap_, natpmp_request_); }

  // With mutex held.
  void StartKeeperLocked() {
    if (keeper.joinable() || closed) return;
    keeper = StartThread([this] { KeepMappings(); }).value;  // none made: tried again with the next grant
  }

  void StopKeeper() {
    {
      std::lock_guard lock(mutex);
      closed = true;
      cut_keeper = true;
      cut_heal = true;
      changed.notify_all();
    }
    if (keeper.joinable() && keeper.get_id() != std::this_thread::get_id()) keeper.join();
  }

  // With mutex held: what an answer tells of the router. True when the router should be
  // searched for again (UPnP) now.
  bool ObserveLocked(const detail::Answer& answer) {
    if (!igd_) {
      if (answer.ok() && answer.value.epoch >= 0)
        ObserveEpochLocked(static_cast<std::uint32_t>(answer.value.epoch));
      return false;
    }
    if (answer.ok() || !answer.value.unreachable) {  // a cut exchange is not unreachable either
      unreachable_in_row = 0;
      return false;
    }
    return ++unreachable_in_row >= kHealAfter && !healing && !closed;
  }

  // With mutex held: every held mapping is due at once (the router lost its table).
  void RegrantAllLocked() {
    for (auto& [key, entry] : held)
      if (entry.lease.count() > 0 || igd_) entry.renew_at = Clock::now();
    changed.notify_all();
  }

  // Searches for the same router again; true when it was found (and is used from now on).
  bool Heal();

 private:
  void KeepMappings();
  // RFC 6886: an epoch below what the time since the last one allows means a restart.
  void ObserveEpochLocked(std::uint32_t seen) {
    const auto now = Clock::now();
    if (epoch) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - epoch->second).count();
      if (static_cast<std::int64_t>(seen) + 2 < static_cast<std::int64_t>(epoch->first) + elapsed * 7 / 8)
        RegrantAllLocked();
    }
    epoch = {seen, now};
  }
};

bool Gateway::Heal() {
  std::optional<detail::Igd> old;
  {
    std::lock_guard lock(mutex);
    if (healing || closed || !igd_) return false;
    healing = true;
    old = igd_;
  }
  progress::BoundedWait bounded(discovery_);
  Result<detail::Igd> found;
  try {
    const milliseconds wait{std::clamp<milliseconds::rep>(discovery_.count() / 5, 200, 2000)};
    found = detail::UpnpFindAgain(*old, ssdp_port_, multicast_, Clock::now() + discovery_, wait, &cut_heal);
  } catch (const std::exception& e) {
    found.error = e.what();
  }
  std::lock_guard lock(mutex);
  healing = false;
  if (!found.ok() || closed) return false;
  igd_ = std::move(found.value);
  unreachable_in_row = 0;
  RegrantAllLocked();  // a router that moved its port most likely restarted and lost its table
  return true;
}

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
    std::optional<detail::Igd> igd = igd_;
    const bool read_back = igd && was.lease.count() > 0 && !entry_unreadable && Clock::now() >= was.read_at;
    renewing = key;
    lock.unlock();

    const auto started = Clock::now();
    detail::Answer answer;
    detail::Answer entry;
    bool relisted = false;
    try {
      if (igd) {
        const detail::Bound bound{soap_, Clock::time_point::max(), &cut_keeper};
        answer =
            detail::UpnpRenew(*igd, key.first, key.second, was.external, was.description, was.lease, bound);
        if (answer.ok() && read_back) {
          entry = detail::UpnpEntry(*igd, key.first, was.external, bound);
          const bool listed =
              entry.ok() && entry.value.client == igd->lan_address && entry.value.port == key.second;
          if (!listed && (entry.ok() || entry.value.code == detail::kNoSuchEntryInArray)) {
            // Granted, yet not in its table: made afresh.
            detail::UpnpDelete(*igd, key.first, was.external, bound);
            answer = detail::UpnpRenew(*igd, key.first, key.second, was.external, was.description, was.lease,
                                       bound);
            relisted = true;
          }
        }
      } else {
        answer = detail::NatpmpMap(natpmp_, key.first, key.second, was.external, was.lease,
                                   detail::Bound{natpmp_request_, Clock::time_point::max(), &cut_keeper});
      }
    } catch (const std::exception& e) {
      answer.error = e.what();  // e.g. no descriptor left: tried again on the same schedule
    }

    lock.lock();
    renewing.reset();
    changed.notify_all();
    if (!answer.ok() && answer.value.unknown && cut_keeper)
      cut.push_back({key.first, key.second, was.external, started + Limit()});
    if (closed) break;
    if (igd && igd->permanent_only) igd_->permanent_only = true;
    const bool heal = ObserveLocked(answer);
    auto now = held.find(key);
    if (now == held.end() || now->second.external != was.external) continue;  // deleted or replaced meanwhile
    if (!answer.ok()) {
      lock.unlock();
      platform::log::Err("port keeper: " + Named(key, was.external) + " not renewed: " + *answer.error +
                         "\n");
      if (heal) Heal();
      lock.lock();
      continue;
    }
    std::string event;
    if (answer.value.lease >= 0) now->second.lease = std::chrono::seconds(answer.value.lease);
    if (!igd && answer.value.port > 0 && answer.value.port <= 65535 && answer.value.port != was.external) {
      // The router moved the mapping: its answer is the grant from now on.
      now->second.external = static_cast<std::uint16_t>(answer.value.port);
      last_granted[key] = now->second.external;
      event = "port keeper: " + Named(key, was.external) + " moved by the router to " +
              std::to_string(now->second.external) + "\n";
    }
    if (read_back) {
      now->second.read_at = Clock::now() + now->second.lease;
      if (relisted) {
        event = "port keeper: " + Named(key, was.external) + " not listed by the router: added again\n";
      } else if (entry.ok() && entry.value.lease > 0 && entry.value.lease + 2 < now->second.lease.count()) {
        // The router keeps less than it granted: renewed on what it keeps.
        now->second.lease = std::chrono::seconds(std::max<std::int64_t>(entry.value.lease, 3));
        event = "port keeper: " + Named(key, was.external) + " kept for " +
                std::to_string(entry.value.lease) + " s by the router: renewed on that lease\n";
      } else if (!entry.ok() && !entry.value.unreachable && !entry.value.unknown &&
                 entry.value.code != detail::kNoSuchEntryInArray) {
        entry_unreadable = true;  // not asked again
      }
    }
    now->second.renew_at = NextRenewal(now->second.lease);
    if (!event.empty()) {
      lock.unlock();
      platform::log::Err(event);
      lock.lock();
    }
  }
}

namespace detail {

Result<> CheckAddress(const std::string& text) {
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
  progress::BoundedWait bounded(options.discovery);
  const std::string& root_url = options.root_url;
  const std::string& natpmp_gateway = options.natpmp_gateway;
  const auto budget = options.discovery;
  const auto soap = options.soap;
  const auto natpmp_request = options.natpmp_request;
  const auto deadline = Clock::now() + budget;
  // The searches run a little past our own deadline, so that at it they are still under
  // way (and reported so) rather than finishing on the edge; they are cut there.
  const auto search_deadline = deadline + milliseconds(250);

  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Gateway> winner;
  std::optional<std::string> upnp_error, natpmp_error;
  int finished = 0;
  std::atomic<bool> cut{false};
  auto finish = [&](std::shared_ptr<Gateway> found, std::optional<std::string> error, bool upnp) {
    std::lock_guard lock(mutex);
    if (found && !winner) winner = std::move(found);
    if (error) (upnp ? upnp_error : natpmp_error) = std::move(error);
    ++finished;
    changed.notify_all();
  };

  // A search that throws (no descriptor left for its socket) is a failed search, not a dead process.
  std::thread upnp =
      StartThread([&] {
        try {
          Result<detail::Igd> found =
              detail::UpnpDiscover(root_url, budget, search_deadline, soap, options.user_agent,
                                   options.ssdp_port, root_url.empty(), &cut);
          if (!found.ok()) return finish(nullptr, found.error, true);
          finish(std::make_shared<Gateway>(std::move(found.value), options), std::nullopt, true);
        } catch (const std::exception& e) {
          finish(nullptr, e.what(), true);
        }
      }).value;
  if (!upnp.joinable()) finish(nullptr, kCannotStartSearch, true);
  std::thread natpmp =
      StartThread([&] {
        try {
          Result<std::uint32_t> found = detail::NatpmpOpen(
              natpmp_gateway, detail::Bound{std::min(budget, natpmp_request), search_deadline, &cut});
          // 0.0.0.0 names no gateway (a default route without one).
          if (!found.ok() || found.value == 0) return finish(nullptr, found.error, false);
          finish(std::make_shared<Gateway>(found.value, options), std::nullopt, false);
        } catch (const std::exception& e) {
          finish(nullptr, e.what(), false);
        }
      }).value;
  if (!natpmp.joinable()) finish(nullptr, kCannotStartSearch, false);

  std::unique_lock lock(mutex);
  changed.wait_until(lock, deadline, [&] { return winner || finished == 2; });
  Result<std::shared_ptr<Gateway>> out;
  if (winner) {
    out.value = winner;
  } else {
    std::string error = finished == 2 ? "no gateway found" : "no gateway found within " + LimitText(budget);
    error += ": UPnP: " + upnp_error.value_or(kNoAnswer);
    error += "; NAT-PMP: " + natpmp_error.value_or(kNoAnswer);
    out.error = std::move(error);
  }
  lock.unlock();
  cut = true;  // the other search, if still under way, ends within a few tens of ms
  if (upnp.joinable()) upnp.join();
  if (natpmp.joinable()) natpmp.join();
  return out;
}

namespace {
// One router call, as a bounded wait: two exchanges' worth. An add that tries other ports
// may run past it, which the watchdog's progress gap allows.
progress::BoundedWait RouterExchange(const Gateway& gateway) {
  return progress::BoundedWait(gateway.CallBound());
}
}  // namespace

Result<std::string> GetExternalAddress(Gateway& gateway) {
  auto bounded = RouterExchange(gateway);
  detail::Answer answer;
  for (int round = 0; round < 2; ++round) {  // the second after the router was found again
    std::optional<detail::Igd> igd;
    {
      std::lock_guard lock(gateway.mutex);
      igd = gateway.igd_;
    }
    answer = igd ? detail::UpnpExternalAddress(*igd, detail::Bound{gateway.Limit()})
                 : detail::NatpmpExternalAddress(gateway.natpmp_, detail::Bound{gateway.Limit()});
    bool heal = false;
    {
      std::lock_guard lock(gateway.mutex);
      heal = gateway.ObserveLocked(answer);
    }
    if (!heal || !gateway.Heal()) break;
  }
  if (!answer.ok()) return {"", answer.error};
  return {answer.value.text, std::nullopt};
}

namespace {

// One UPnP deletion of a port given up for another; its outcome changes nothing.
void GiveUp(Gateway& gateway, const detail::Igd& igd, const std::string& protocol, std::uint16_t external) {
  detail::UpnpDelete(igd, protocol, external,
                     detail::Bound{gateway.Limit(), Clock::time_point::max(), &gateway.cut_adds});
}

}  // namespace

Result<std::int64_t> AddPortMapping(Gateway& gateway, const std::string& protocol,
                                    std::uint16_t internal_port, const std::string& description,
                                    std::chrono::seconds lease) {
  auto bounded = RouterExchange(gateway);
  const Key key{Lower(protocol), internal_port};
  std::uint16_t last_asked = 0;
  Clock::time_point asked_at;
  detail::AddHooks hooks;
  hooks.before = [&](std::uint16_t external) {
    std::lock_guard lock(gateway.mutex);
    if (gateway.closed) return false;
    gateway.maybe.insert({key.first, internal_port, external});
    last_asked = external;
    asked_at = Clock::now();
    return true;
  };
  hooks.after = [&](std::uint16_t external, bool held) {
    if (held) return;  // granted (made held below) or unanswered: stays a maybe until then
    std::lock_guard lock(gateway.mutex);
    gateway.maybe.erase({key.first, internal_port, external});
  };

  std::optional<detail::Igd> igd;
  detail::Answer answer;
  for (int round = 0; round < 2; ++round) {  // the second after the router was found again
    std::uint16_t remembered = 0;
    {
      std::lock_guard lock(gateway.mutex);
      if (gateway.closed) return {0, "the agent is shutting down: no new port mapping"};
      ++gateway.in_flight;
      igd = gateway.igd_;
      if (auto known = gateway.held.find(key); known != gateway.held.end()) {
        remembered = known->second.external;
      } else if (auto last = gateway.last_granted.find(key); last != gateway.last_granted.end()) {
        remembered = last->second;
      }
    }
    if (igd) {
      answer =
          detail::UpnpAdd(*igd, protocol, internal_port, remembered, description, lease,
                          detail::Bound{gateway.Limit(), Clock::time_point::max(), &gateway.cut_adds}, hooks);
    } else if (hooks.before(remembered != 0 ? remembered : internal_port)) {
      answer = detail::NatpmpMap(gateway.natpmp_, protocol, internal_port, last_asked, lease,
                                 detail::Bound{gateway.Limit(), Clock::time_point::max(), &gateway.cut_adds});
      hooks.after(last_asked, answer.ok() || answer.value.unknown);
    } else {
      answer.error = "NAT-PMP: refused at shutdown";
    }
    bool heal = false;
    {
      std::lock_guard lock(gateway.mutex);
      --gateway.in_flight;
      gateway.changed.notify_all();
      if (!answer.ok() && answer.value.unknown && gateway.cut_adds)
        gateway.cut.push_back({key.first, internal_port, last_asked, asked_at + gateway.Limit()});
      heal = gateway.ObserveLocked(answer);
    }
    if (!heal || !gateway.Heal()) break;
  }

  std::unique_lock lock(gateway.mutex);
  if (igd && igd->permanent_only) gateway.igd_->permanent_only = true;
  if (igd && igd->v2 != gateway.igd_->v2 && igd->control_url == gateway.igd_->control_url)
    gateway.igd_->v2 = igd->v2;
  if (!answer.ok()) return {answer.value.port, answer.error};
  // A router that names no port still made a mapping: remember the port asked for.
  auto kept = static_cast<std::uint16_t>(
      answer.value.port > 0 && answer.value.port <= 65535 ? answer.value.port : last_asked);
  Held entry;
  entry.external = kept;
  entry.description = description;
  entry.lease = igd ? (igd->permanent_only ? std::chrono::seconds(0) : lease)
                    : std::chrono::seconds(answer.value.lease >= 0 ? answer.value.lease : lease.count());
  entry.renew_at = NextRenewal(entry.lease);
  for (auto it = gateway.maybe.begin(); it != gateway.maybe.end();) {
    // What was asked for and answered by this grant is no longer a maybe.
    if (std::get<0>(*it) == key.first && std::get<1>(*it) == internal_port && std::get<2>(*it) == kept) {
      it = gateway.maybe.erase(it);
    } else {
      ++it;
    }
  }
  std::uint16_t given_up = 0;
  if (auto before = gateway.held.find(key);
      before != gateway.held.end() && igd && before->second.external != kept)
    given_up = before->second.external;
  gateway.held[key] = entry;
  gateway.last_granted[key] = kept;
  gateway.StartKeeperLocked();
  gateway.changed.notify_all();
  if (given_up != 0) {
    // Nothing would ever delete the old one: it goes now that the new one stands.
    lock.unlock();
    GiveUp(gateway, *igd, protocol, given_up);
  }
  return {answer.value.port, std::nullopt};
}

namespace {

// One deletion by protocol, internal and external port; erases what it removed. Over UPnP a
// mapping not granted to this process is deleted only when the router's entry names this
// device (a deletion by external port would remove whoever's forward holds it).
Result<> Delete(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port,
                std::uint16_t external, const detail::Bound& bound) {
  const Key key{Lower(protocol), internal_port};
  std::optional<detail::Igd> igd;
  bool granted = false;
  {
    // A renewal of this mapping already under way would put it back after the deletion: let
    // it end first, and hold further ones until the deletion has its answer.
    std::unique_lock lock(gateway.mutex);
    gateway.changed.wait_until(lock, bound.End(), [&] { return gateway.renewing != key; });
    if (auto known = gateway.held.find(key); known != gateway.held.end()) {
      known->second.renew_at = Clock::time_point::max();
      granted = known->second.external == external;
    }
    igd = gateway.igd_;
  }
  detail::Answer answer;
  if (igd && !granted) {
    answer = detail::UpnpEntry(*igd, protocol, external, bound);
    if (answer.ok() && answer.value.client != igd->lan_address)
      answer = {{},
                "UPnP: " + Upper(protocol) + " " + std::to_string(external) + " forwards to another host"};
  }
  if (answer.ok())
    answer =
        igd ? detail::UpnpDelete(*igd, protocol, external, bound)
            : detail::NatpmpMap(gateway.natpmp_, protocol, internal_port, 0, std::chrono::seconds(0), bound);
  std::lock_guard lock(gateway.mutex);
  gateway.ObserveLocked(answer);
  auto known = gateway.held.find(key);
  const bool none = !answer.ok() && answer.value.code == detail::kNoSuchEntryInArray;
  if (!answer.ok() && !none) {
    if (known != gateway.held.end()) {  // still held: kept alive as before
      known->second.renew_at = NextRenewal(known->second.lease);
      gateway.changed.notify_all();
    }
    return {answer.error};
  }
  const std::string& lower = key.first;
  if (known != gateway.held.end() && (!igd || known->second.external == external)) gateway.held.erase(known);
  for (auto it = gateway.maybe.begin(); it != gateway.maybe.end();) {
    bool same =
        std::get<0>(*it) == lower && (igd ? std::get<2>(*it) == external : std::get<1>(*it) == internal_port);
    it = same ? gateway.maybe.erase(it) : std::next(it);
  }
  if (none) return {answer.error};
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
  const auto limit = gateway.Limit();
  return Delete(gateway, protocol, internal_port, ExternalFor(gateway, protocol, internal_port),
                detail::Bound{limit});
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
  const auto limit = gateway.Limit();
  const detail::Bound bound{limit, deadline};
  std::set<std::pair<std::string, std::uint16_t>> asked;  // (protocol, external or internal port)
  const bool upnp = gateway.Upnp();
  for (std::uint16_t port : internal_ports) {
    std::uint16_t external = ExternalFor(gateway, protocol, port);
    Delete(gateway, protocol, port, external, bound);  // its outcome changes nothing
    asked.insert({Lower(protocol), upnp ? external : port});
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
    if (!asked.insert({proto, upnp ? external : internal}).second) continue;
    Delete(gateway, proto, internal, external, bound);
  }
  // A cut exchange the router carries out after its deletion would leave the mapping: deleted
  // again once its time limit has passed.
  std::vector<Cut> cut;
  {
    std::lock_guard lock(gateway.mutex);
    cut = gateway.cut;
  }
  std::sort(cut.begin(), cut.end(), [](const Cut& a, const Cut& b) { return a.until < b.until; });
  for (const auto& c : cut) {
    if (c.until >= deadline) break;
    std::this_thread::sleep_until(c.until);
    Delete(gateway, c.protocol, c.internal, c.external, bound);
  }
}

std::string Describe(Gateway& gateway) {
  std::lock_guard lock(gateway.mutex);
  if (gateway.igd_) return "UPnP " + gateway.igd_->control_url;
  return "NAT-PMP " + detail::NatpmpDescribe(gateway.natpmp_);
}

}  // namespace monitor::platform::nat
