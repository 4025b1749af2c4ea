#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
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
#include "nat/ipv6_address.h"
#include "nat/nat.h"
#include "nat/snapshot.h"
#include "nat/survey.h"
#include "nat/trust.h"
#include "platform/background.h"
#include "platform/context.h"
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

constexpr int kHealAfter = 3;  // exchanges in a row that found nobody where the router was

// A restart that the epoch tells of has every mapping asked for again at once, at most once in
// kRestartGap; each further restart seen within the gap doubles it (up to kRestartGapMost), so
// an epoch that goes back and forth costs a few requests, not a stream. The renewals themselves
// make the mappings again anyway (over NAT-PMP and PCP a renewal is the very same request).
constexpr std::chrono::seconds kRestartGap{10};
constexpr std::chrono::hours kRestartGapMost{24};
// Told once per restart (none for the further falls of an epoch that keeps going back and forth).
constexpr char kRestartHead[] = "port keeper: the router at ";
constexpr char kRestartMiddle[] = " restarted (epoch ";
constexpr char kRestartTail[] = " s): its mappings asked for again\n";

struct Held {
  std::uint16_t external = 0;
  std::string description;
  std::chrono::seconds lease{0};  // as granted; 0 permanent
  Clock::time_point renew_at = Clock::time_point::max();
  Clock::time_point read_at = Clock::time_point::min();  // the next read-back, after a renewal
  Clock::time_point granted = Clock::now();              // the grant or renewal last answered
  std::optional<std::string> failure;                    // the renewal's since then
};

// An add or renewal cut at shutdown: the router may still carry it out until `until`.
struct Cut {
  std::string protocol;
  std::uint16_t internal = 0, external = 0;
  Clock::time_point until;
};

std::string Named(const Key& key, std::uint16_t external) {
  return platform::Upper(key.first) + " " + std::to_string(key.second) + " -> " + std::to_string(external);
}

// The swarm port's pinhole as the gateway keeps it; guarded by the gateway's mutex.
struct PinholeKeep {
  bool asked = false;                               // the back-end asked for its firewall control
  std::unique_ptr<detail::PinholeBackend> backend;  // none: the gateway takes no pinholes
  std::string address_list;
  std::chrono::seconds lease{0};
  std::optional<detail::Pinhole> open;
  Clock::time_point due = Clock::time_point::max();  // the keeper's next step
  bool busy = false;                                 // a step under way
  bool refusal_told = false;                         // since it last stood open
  Clock::time_point granted{};                       // when it last opened or was renewed
  std::optional<std::string> failure;                // lost or refused, since it last stood
};

std::string PinholeNamed(const Ipv6Bytes& client) {
  return "port keeper: IPv6 TCP 4001 to " + Ipv6Text(client);
}

// Waits on changed until done holds, ctx's deadline passes or its cancel is requested (seen
// within kCancelPoll; nothing notifies changed for it). True when done holds.
template <class Done>
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               const platform::Context& ctx, Done done) {
  while (!done()) {
    if (ctx.Cancelled() || Clock::now() >= ctx.Deadline()) return false;
    auto until = ctx.Deadline();
    if (ctx.Cancellable()) until = std::min(until, Clock::now() + platform::kCancelPoll);
    if (until == Clock::time_point::max()) {
      changed.wait(lock);
    } else {
      changed.wait_until(lock, until);
    }
  }
  return true;
}

Clock::time_point NextRenewal(std::chrono::seconds lease) {
  if (lease.count() <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(lease) / 3;
}

}  // namespace

class Gateway {
 public:
  Gateway(std::unique_ptr<Backend> backend, const Options& options)
      : backend_(std::move(backend)),
        call_bound_(2 * std::max(options.soap, options.natpmp_request)),
        discovery_(options.discovery) {}
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway() {
    StopKeeper();
    pinhole.backend.reset();  // it refers to the back-end
  }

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
      maybe;                                  // (protocol, internal, external) unanswered
  bool closed = false;                        // no add or renewal any more
  int in_flight = 0;                          // adds under way
  std::optional<Key> renewing;                // the mapping the keeper is renewing right now
  std::optional<std::string> external;        // the external address last read
  std::map<Key, std::uint16_t> last_granted;  // asked for first, also after a deletion
  std::vector<Cut> cut;                       // adds and renewals cut at shutdown
  int unreachable_in_row = 0;                 // exchanges that found nobody
  bool healing = false;                       // a search for the same router under way
  bool entry_unreadable = false;              // the router cannot answer a read-back
  std::optional<std::pair<std::uint32_t, Clock::time_point>> epoch;  // last seen, when
  std::optional<Clock::time_point> restart_seen;                     // the last restart the epoch told of
  Clock::time_point regrant_after = Clock::time_point::min();        // the next one acted on from then
  Clock::duration restart_gap = kRestartGap;
  std::optional<std::uint32_t> restart_told;  // the epoch of a restart to tell once the mutex is let go
  // What the shutdown cuts: the adds in flight (once their time is up), the keeper's renewal
  // and a search for the same router.
  const platform::Cancel cut_adds, cut_keeper, cut_heal;
  std::thread keeper;
  PinholeKeep pinhole;

  // One step of keeping the pinhole: closed when the address it opens to is no longer the
  // chosen one, renewed when it stands, opened when it does not and there is an address.
  // Its exchanges are cut by cut; a step under way elsewhere makes this one none.
  void TendPinhole(const platform::Cancel& cut);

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
      cut_keeper.Request();
      cut_heal.Request();
      changed.notify_all();
    }
    if (keeper.joinable() && keeper.get_id() != std::this_thread::get_id()) keeper.join();
  }

  // With mutex held: what an answer tells of the router. True when the router should be
  // searched for again now.
  bool ObserveLocked(const Answer& answer) {
    if (answer.ok() && answer.value.epoch >= 0)
      ObserveEpochLocked(static_cast<std::uint32_t>(answer.value.epoch));
    if (answer.fault == detail::Fault::kCancelled || answer.fault == detail::Fault::kStopped) return false;
    if (answer.fault != detail::Fault::kRefused && answer.fault != detail::Fault::kTimeout) {
      unreachable_in_row = 0;
      return false;
    }
    return ++unreachable_in_row >= kHealAfter && !healing && !closed;
  }

  // Without the mutex: the line of a restart that an answer told of, if any.
  void TellRestart() {
    std::optional<std::uint32_t> seen;
    {
      std::lock_guard lock(mutex);
      seen = std::exchange(restart_told, std::nullopt);
    }
    if (!seen) return;
    const std::string name = backend_->Describe();  // "NAT-PMP <address>", "PCP <address>"
    platform::log::Err(kRestartHead + name.substr(name.find(' ') + 1) + kRestartMiddle +
                       std::to_string(*seen) + kRestartTail);
  }

  // With mutex held: every held mapping is due at once (the router lost its table).
  void RegrantAllLocked() {
    for (auto& [key, entry] : held) entry.renew_at = Clock::now();
    changed.notify_all();
  }

  // Searches for the same router again; true when it was found (and is used from now on).
  bool Heal() {
    {
      std::lock_guard lock(mutex);
      if (healing || closed) return false;
      healing = true;
    }
    platform::progress::BoundedWait bounded(discovery_);
    bool found = false;
    try {
      found = backend_->FindAgain(Bound{discovery_, platform::Context(cut_heal)});
    } catch (const std::exception&) {
      found = false;  // e.g. no descriptor for the search: tried again after the next failures
    }
    std::lock_guard lock(mutex);
    healing = false;
    if (!found || closed) return false;
    unreachable_in_row = 0;
    RegrantAllLocked();  // a router that moved its port most likely restarted and lost its table
    return true;
  }

 private:
  void KeepMappings();
  // RFC 6886: an epoch below what the time since the last one allows means a restart.
  void ObserveEpochLocked(std::uint32_t seen) {
    const auto now = Clock::now();
    if (epoch) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - epoch->second).count();
      if (static_cast<std::int64_t>(seen) + 2 < static_cast<std::int64_t>(epoch->first) + elapsed * 7 / 8)
        RestartedLocked(seen, now);
    }
    epoch = {seen, now};
  }
  void RestartedLocked(std::uint32_t seen, Clock::time_point now) {
    // A restart long after the last one seen is a restart of its own: the gap starts again.
    const bool anew = !restart_seen || now - *restart_seen >= restart_gap;
    restart_seen = now;
    if (anew) restart_gap = kRestartGap;
    if (now < regrant_after) return;
    RegrantAllLocked();
    regrant_after = now + restart_gap;
    restart_gap = std::min<Clock::duration>(restart_gap * 2, kRestartGapMost);
    if (anew) restart_told = seen;
  }

  const std::unique_ptr<Backend> backend_;
  const milliseconds call_bound_;
  const milliseconds discovery_;  // a search for the same router again
};

void Gateway::KeepMappings() {
  std::unique_lock lock(mutex);
  while (!closed) {
    auto due = held.end();
    for (auto it = held.begin(); it != held.end(); ++it)
      if (due == held.end() || it->second.renew_at < due->second.renew_at) due = it;
    const auto mapping_at = due == held.end() ? Clock::time_point::max() : due->second.renew_at;
    if (pinhole.due <= mapping_at && pinhole.due <= Clock::now()) {
      pinhole.due = Clock::time_point::max();  // the step sets the next
      lock.unlock();
      TendPinhole(cut_keeper);
      lock.lock();
      continue;
    }
    if (due == held.end() || due->second.renew_at > Clock::now()) {
      auto until = std::min(mapping_at, pinhole.due);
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
    const bool read_back = was.lease.count() > 0 && !entry_unreadable && Clock::now() >= was.read_at;
    renewing = key;
    lock.unlock();

    const auto started = Clock::now();
    const detail::Request request{key.first, key.second, was.description, was.lease};
    const Bound bound{Limit(), platform::Context(cut_keeper)};
    Answer answer;
    Answer entry = Answer::Failed(detail::Fault::kUnsupported, "not read");
    bool relisted = false;
    try {
      answer = backend_->Renew(request, was.external, bound);
      if (answer.ok() && read_back) {
        entry = backend_->Entry(key.first, was.external, bound);
        const bool listed = entry.ok() && entry.value.mine && entry.value.port == key.second;
        if (!listed && (entry.ok() || entry.code == detail::kNoSuchEntry)) {
          // Granted, yet not in its table for this device: made afresh.
          backend_->Unmap(key.first, key.second, was.external, bound);
          answer = backend_->Renew(request, was.external, bound);
          relisted = true;
        }
      }
    } catch (const std::exception& e) {
      answer = Answer::Failed(detail::Fault::kLocal,
                              e.what());  // e.g. no descriptor left: tried again on the same schedule
    }

    lock.lock();
    renewing.reset();
    changed.notify_all();
    if (answer.Unknown() && cut_keeper.Requested())
      cut.push_back({key.first, key.second, was.external, started + Limit()});
    if (closed) break;
    const bool heal = ObserveLocked(answer);
    if (restart_told) {
      lock.unlock();
      TellRestart();
      lock.lock();
    }
    auto now = held.find(key);
    if (now == held.end() || now->second.external != was.external) continue;  // deleted or replaced meanwhile
    if (!answer.ok()) {
      now->second.failure = answer.error;
      lock.unlock();
      platform::log::Err("port keeper: " + Named(key, was.external) + " not renewed: " + *answer.error +
                         "\n");
      if (heal) Heal();
      lock.lock();
      continue;
    }
    std::string event;
    if (answer.value.lease >= 0) now->second.lease = std::chrono::seconds(answer.value.lease);
    if (answer.value.port > 0 && answer.value.port <= 65535 && answer.value.port != was.external) {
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
      } else if (!entry.ok() && entry.fault != detail::Fault::kRefused && !entry.Unknown() &&
                 entry.code != detail::kNoSuchEntry) {
        entry_unreadable = true;  // not asked again
      }
    }
    now->second.renew_at = NextRenewal(now->second.lease);
    now->second.granted = Clock::now();
    now->second.failure.reset();
    if (!event.empty()) {
      lock.unlock();
      platform::log::Err(event);
      lock.lock();
    }
  }
}

void Gateway::TendPinhole(const platform::Cancel& cut) {
  std::unique_lock lock(mutex);
  if (closed || pinhole.busy || !pinhole.backend) return;
  pinhole.busy = true;
  std::optional<detail::Pinhole> now = pinhole.open;
  const std::string list = pinhole.address_list;
  const std::chrono::seconds lease = pinhole.lease;
  bool told = pinhole.refusal_told;
  std::optional<std::string> failure = pinhole.failure;
  bool stood = false;
  detail::PinholeBackend& firewall = *pinhole.backend;
  lock.unlock();

  const std::optional<Ipv6Entry> chosen = ChooseGlobalIpv6(ReadIfInet6(list.c_str()));
  const Bound bound{firewall.Limit(), platform::Context(cut)};
  std::vector<std::string> lines;
  try {
    if (now && (!chosen || chosen->address != now->client)) {
      firewall.Close(*now, bound);  // whatever its outcome: its lease ends it anyway
      now.reset();
    }
    if (now) {
      detail::PinholeAnswer renewed = firewall.Update(*now, lease, bound);
      if (renewed.ok()) {
        now = renewed.value;
        stood = true;
      } else if (renewed.gone) {
        failure = "lost: " + *renewed.error;
        lines.push_back(PinholeNamed(now->client) + " lost: " + *renewed.error + "\n");
        now.reset();
        told = false;
      }  // else kept, and tried again on schedule
    }
    if (!now && chosen && !bound.Cancelled()) {
      detail::PinholeAnswer opened = firewall.Open(chosen->address, lease, bound);
      if (opened.ok()) {
        now = opened.value;
        stood = true;
        lines.push_back(PinholeNamed(now->client) + " opened\n");
        told = false;
      } else if (opened.fault != detail::Fault::kCancelled) {
        failure = "refused: " + *opened.error;
      }
      if (!opened.ok() && !told && opened.fault != detail::Fault::kCancelled) {  // told once
        lines.push_back(PinholeNamed(chosen->address) + " refused: " + *opened.error + "\n");
        told = true;
      }
    }
  } catch (const std::exception&) {
    // e.g. no descriptor for the exchange: tried again on the same schedule
  }

  lock.lock();
  pinhole.busy = false;
  pinhole.open = now;
  pinhole.refusal_told = told;
  if (stood) {
    pinhole.granted = Clock::now();
    failure.reset();
  }
  pinhole.failure = failure;
  const std::chrono::seconds step = now ? now->lease : lease;
  pinhole.due = closed ? Clock::time_point::max() : NextRenewal(std::max(step, std::chrono::seconds(3)));
  changed.notify_all();
  lock.unlock();
  for (const auto& line : lines) platform::log::Err(line);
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

namespace {

// What the searches of one DiscoverGateway found.
struct Searched {
  std::optional<std::string> gateway;         // the one address whose answers count
  std::vector<detail::Candidate> candidates;  // at the gateway, best first
  std::array<std::optional<std::string>, kSearches> errors;
  std::array<bool, kSearches> found{};  // the search gave a candidate at the gateway
  std::optional<std::string> error;     // no candidate: why, naming each search's error
};

// The searches, one per protocol, all at once, bounded by options.discovery; every one of them
// has ended when it returns. The hosts they ignore are told, and listed in ignored when given.
Searched Search(const Options& options, detail::IgnoredHosts* ignored) {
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

  Searched out;
  // The one gateway whose answers count; NAT-PMP and PCP ask it where the settings name only
  // the root description.
  const std::optional<std::string> gateway = detail::TrustedGateway(options);
  out.gateway = gateway;
  Options asked = options;
  if (asked.natpmp_gateway.empty() && !asked.root_url.empty()) asked.natpmp_gateway = gateway.value_or("");

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> first_found;
  bool chosen = false;  // what comes after the choice is not weighed
  std::size_t finished = 0;
  const platform::Cancel cut;
  auto finish = [&](std::size_t i, detail::Found found) {
    std::lock_guard lock(mutex);
    if (chosen) return;
    for (auto& candidate : found.gateways) {
      if (candidate.standing.gateway == gateway) {
        out.candidates.push_back(std::move(candidate));
        out.found[i] = true;
      } else {
        detail::TellNotTheGateway(candidate.standing.gateway, gateway, ignored);
      }
    }
    if (!out.candidates.empty() && !first_found) first_found = Clock::now();
    if (found.error) out.errors[i] = std::move(found.error);
    ++finished;
    changed.notify_all();
  };

  const detail::Search search{asked, budget, platform::Context(cut, search_deadline), gateway, ignored};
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
  const std::string default_gateway = gateway.value_or("");

  std::unique_lock lock(mutex);
  while (finished < kSearches) {
    auto until = first_found ? std::min(deadline, *first_found + window) : deadline;
    if (changed.wait_until(lock, until) == std::cv_status::timeout && Clock::now() >= until) break;
  }
  chosen = true;
  // Stable: of two that nothing tells apart, the first to answer, as ever.
  std::stable_sort(out.candidates.begin(), out.candidates.end(), [&](const auto& a, const auto& b) {
    return Better(a.standing, b.standing, default_gateway);
  });
  if (out.candidates.empty()) {
    std::string error =
        finished == kSearches ? "no gateway found" : "no gateway found within " + platform::LimitText(budget);
    for (std::size_t i = 0; i < kSearches; ++i)
      error +=
          std::string(i == 0 ? ": " : "; ") + kSearchers[i].name + ": " + out.errors[i].value_or(kNoAnswer);
    out.error = std::move(error);
  }
  lock.unlock();
  cut.Request();  // the other searches, if still under way, end within a few tens of ms
  for (auto& thread : threads)
    if (thread.joinable()) thread.join();
  return out;
}

std::string ProtocolOf(int rank) {
  switch (rank) {
    case kRankUpnpV2:
      return "UPnP IGD v2";
    case kRankUpnpV1:
      return "UPnP IGD v1";
    case kRankPcp:
      return "PCP";
    default:
      return "NAT-PMP";
  }
}

}  // namespace

Result<std::shared_ptr<Gateway>> DiscoverGateway(const Options& options) {
  Searched searched = Search(options, nullptr);
  if (searched.candidates.empty()) return {nullptr, std::move(searched.error)};
  return {std::make_shared<Gateway>(std::move(searched.candidates.front().backend), options), std::nullopt};
}

SurveyReport Survey(const Options& options) {
  detail::IgnoredHosts ignored;
  Searched searched = Search(options, &ignored);
  SurveyReport report;
  report.gateway = searched.gateway;
  for (const auto& candidate : searched.candidates)
    report.gateways.push_back({ProtocolOf(candidate.standing.rank), candidate.standing});
  if (report.gateways.size() > 1)
    report.reason =
        Decisive(report.gateways[0].standing, report.gateways[1].standing, searched.gateway.value_or(""));
  for (std::size_t i = 0; i < kSearches; ++i)
    if (!searched.found[i])
      report.failed.emplace_back(kSearchers[i].name, searched.errors[i].value_or(kNoAnswer));
  report.ignored = ignored.List();
  return report;  // the back-ends go with searched: no keeper was ever started for them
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
  Answer answer;
  for (int round = 0; round < 2; ++round) {  // the second after the router was found again
    answer = gateway.backend().ExternalAddress(Bound{gateway.Limit()});
    bool heal = false;
    {
      std::lock_guard lock(gateway.mutex);
      heal = gateway.ObserveLocked(answer);
    }
    gateway.TellRestart();
    if (!heal || !gateway.Heal()) break;
  }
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
  std::uint16_t last_asked = internal_port;
  Clock::time_point asked_at = Clock::now();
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

  Answer answer;
  for (int round = 0; round < 2; ++round) {  // the second after the router was found again
    std::uint16_t remembered = 0;
    {
      std::lock_guard lock(gateway.mutex);
      if (gateway.closed) return {0, "the agent is shutting down: no new port mapping"};
      ++gateway.in_flight;
      if (auto known = gateway.held.find(key); known != gateway.held.end()) {
        remembered = known->second.external;
      } else if (auto last = gateway.last_granted.find(key); last != gateway.last_granted.end()) {
        remembered = last->second;
      }
    }
    answer = gateway.backend().Map({protocol, internal_port, description, lease}, remembered,
                                   Bound{gateway.Limit(), platform::Context(gateway.cut_adds)}, hooks);
    bool heal = false;
    {
      std::lock_guard lock(gateway.mutex);
      --gateway.in_flight;
      gateway.changed.notify_all();
      if (answer.Unknown() && gateway.cut_adds.Requested())
        gateway.cut.push_back({key.first, internal_port, last_asked, asked_at + gateway.Limit()});
      heal = gateway.ObserveLocked(answer);
    }
    gateway.TellRestart();
    if (!heal || !gateway.Heal()) break;
  }

  std::unique_lock lock(gateway.mutex);
  if (!answer.ok()) return {answer.value.port, answer.error};
  // A router that names no port still made a mapping: remember the port asked for.
  auto kept = static_cast<std::uint16_t>(
      answer.value.port > 0 && answer.value.port <= 65535 ? answer.value.port : last_asked);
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
  const Backend& backend = gateway.backend();
  std::uint16_t given_up = 0;
  if (auto before = gateway.held.find(key);
      before != gateway.held.end() &&
      backend.RouterKey(internal_port, before->second.external) != backend.RouterKey(internal_port, kept))
    given_up = before->second.external;
  gateway.held[key] = entry;
  gateway.last_granted[key] = kept;
  gateway.StartKeeperLocked();
  gateway.changed.notify_all();
  if (given_up != 0) {
    // Nothing would ever delete the old one: it goes now that the new one stands.
    lock.unlock();
    gateway.backend().Unmap(protocol, internal_port, given_up,
                            Bound{gateway.Limit(), platform::Context(gateway.cut_adds)});
  }
  return {answer.value.port, std::nullopt};
}

namespace {

// One deletion by protocol, internal and external port; erases what it removed. Where a
// deletion removes whoever's mapping holds the port (UPnP), one not granted to this process
// is made only when the router's entry names this device.
Result<> Delete(Gateway& gateway, const std::string& protocol, std::uint16_t internal_port,
                std::uint16_t external, const Bound& bound) {
  const Key key{Lower(protocol), internal_port};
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
  }
  Backend& backend = gateway.backend();
  Answer answer;
  if (backend.DeletesAnyOwner() && !granted) {
    answer = backend.Entry(protocol, external, bound);
    if (answer.ok() && !answer.value.mine)
      answer = Answer::Failed(detail::Fault::kRouterError, "UPnP: " + platform::Upper(protocol) + " " +
                                                               std::to_string(external) +
                                                               " forwards to another host");
  }
  if (answer.ok()) answer = backend.Unmap(protocol, internal_port, external, bound);
  std::lock_guard lock(gateway.mutex);
  gateway.ObserveLocked(answer);
  auto known = gateway.held.find(key);
  const bool none = !answer.ok() && answer.code == detail::kNoSuchEntry;  // nothing there to remove
  if (!answer.ok() && !none) {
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
  return Delete(gateway, protocol, internal_port, ExternalFor(gateway, protocol, internal_port),
                Bound{gateway.Limit()});
}

void StopChanges(Gateway& gateway, const platform::Context& ctx) {
  gateway.StopKeeper();
  std::unique_lock lock(gateway.mutex);
  if (!WaitUntil(gateway.changed, lock, ctx, [&] { return gateway.in_flight == 0; })) {
    gateway.cut_adds.Request();
    gateway.changed.wait(lock, [&] { return gateway.in_flight == 0; });
  }
}

void RemoveMappings(Gateway& gateway, const std::string& protocol,
                    std::span<const std::uint16_t> internal_ports, const platform::Context& ctx) {
  const Bound bound{gateway.Limit(), ctx};
  auto over = [&] { return ctx.Cancelled() || Clock::now() >= ctx.Deadline(); };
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
    if (over()) break;
    if (!asked.insert({proto, backend.RouterKey(internal, external)}).second) continue;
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
    if (c.until >= ctx.Deadline()) break;
    platform::progress::Sleep(ctx.WithDeadline(c.until));
    Delete(gateway, c.protocol, c.internal, c.external, bound);
  }
}

void KeepPinhole(Gateway& gateway, const std::string& address_list, std::chrono::seconds lease) {
  auto bounded = RouterExchange(gateway);
  bool ask = false;
  {
    std::lock_guard lock(gateway.mutex);
    if (gateway.closed) return;
    ask = !gateway.pinhole.asked;
    gateway.pinhole.asked = true;
    ++gateway.in_flight;
  }
  std::unique_ptr<detail::PinholeBackend> firewall;
  if (ask) {
    try {
      firewall = gateway.backend().Pinholes(Bound{gateway.Limit(), platform::Context(gateway.cut_adds)});
    } catch (const std::exception&) {
      firewall = nullptr;  // as one that offers none
    }
  }
  bool tend = false;
  {
    std::lock_guard lock(gateway.mutex);
    if (firewall) gateway.pinhole.backend = std::move(firewall);
    gateway.pinhole.address_list = address_list;
    gateway.pinhole.lease = lease;
    tend = gateway.pinhole.backend != nullptr;
    if (!tend) {
      --gateway.in_flight;
      gateway.changed.notify_all();
      return;
    }
  }
  gateway.TendPinhole(gateway.cut_adds);
  std::lock_guard lock(gateway.mutex);
  --gateway.in_flight;
  gateway.StartKeeperLocked();
  gateway.changed.notify_all();
}

void ClosePinhole(Gateway& gateway, const platform::Context& ctx) {
  std::optional<detail::Pinhole> open;
  detail::PinholeBackend* firewall = nullptr;
  {
    std::unique_lock lock(gateway.mutex);
    WaitUntil(gateway.changed, lock, ctx, [&] { return !gateway.pinhole.busy; });
    open = std::exchange(gateway.pinhole.open, std::nullopt);
    firewall = gateway.pinhole.backend.get();
  }
  if (!open || firewall == nullptr) return;
  try {
    firewall->Close(*open, Bound{firewall->Limit(), ctx});
  } catch (const std::exception&) {
    // its lease ends it
  }
}

std::string Describe(Gateway& gateway) {
  return gateway.backend().Describe();
}

Snapshot TakeSnapshot(Gateway& gateway) {
  Snapshot snapshot;
  snapshot.gateway = Describe(gateway);
  std::lock_guard lock(gateway.mutex);
  snapshot.external = gateway.external;
  snapshot.closed = gateway.closed;
  for (const auto& [key, entry] : gateway.held)
    snapshot.mappings.push_back(
        {key.first, key.second, entry.external, entry.lease, entry.granted, entry.failure});
  const PinholeKeep& pinhole = gateway.pinhole;
  snapshot.pinhole.offered = pinhole.backend != nullptr;
  if (pinhole.open) {
    snapshot.pinhole.client = Ipv6Text(pinhole.open->client);
    snapshot.pinhole.lease = pinhole.open->lease;
  }
  snapshot.pinhole.granted = pinhole.granted;
  snapshot.pinhole.failure = pinhole.failure;
  return snapshot;
}

}  // namespace monitor::nat
