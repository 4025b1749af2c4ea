/*
 * Decides which single address may answer, and reports the hosts that were left out. Both
 * reporting functions build a complete log line and pass it to Tell, which logs it only if
 * FirstTime accepts the host and key, then cuts the reason out of that line for the caller's list.
 * The two memories are separate, so a host already silenced in the log still reaches a new
 * search's list.
 */
#include "nat/trust.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "nat/choice.h"
#include "nat/parse.h"
#include "platform/log.h"

namespace monitor::nat::detail {
namespace {

constexpr char kIgnored[] = "router: ignored ";
constexpr char kNotTheGateway[] = ": not the default route's gateway ";
constexpr char kNoDefaultRoute[] = ": the device has no default route";
constexpr char kIts[] = ": its ";
constexpr char kStray[] = " is not on the description's host and port";
constexpr std::size_t kHostsTold = 64;

// True the first time for (host, reason).
bool FirstTime(const std::string& host, const std::string& reason) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, std::string>> told;
  static std::set<std::string> hosts;
  std::lock_guard lock(mutex);
  // A known host may still add a new reason once the table is full; a new one is refused unstored,
  // which bounds both sets.
  if (!hosts.count(host) && hosts.size() >= kHostsTold) return false;
  hosts.insert(host);
  return told.insert({host, reason}).second;
}

// line: "router: ignored HOST: REASON\n"; key: what the once-per-host rule counts as one reason.
void Tell(const std::string& host, const std::string& key, const std::string& line, IgnoredHosts* into) {
  if (FirstTime(host, key)) platform::log::Err(line);
  const std::size_t head = std::size(kIgnored) - 1 + host.size() + 2;  // up to the reason
  if (into) into->Add({host, line.substr(head, line.size() - head - 1)});
}

}  // namespace

void IgnoredHosts::Add(IgnoredHost ignored) {
  std::lock_guard lock(mutex_);
  if (std::find(hosts_.begin(), hosts_.end(), ignored) == hosts_.end()) hosts_.push_back(std::move(ignored));
}

std::vector<IgnoredHost> IgnoredHosts::List() const {
  std::lock_guard lock(mutex_);
  return hosts_;
}

std::optional<std::string> TrustedGateway(const Options& options) {
  if (!options.natpmp_gateway.empty()) return options.natpmp_gateway;
  if (!options.root_url.empty()) {
    auto root = parse::ParseHttpUrl(options.root_url);
    // An unreadable root URL gives none instead of falling back to the default route.
    if (!root) return std::nullopt;
    return root->host;
  }
  return DefaultGateway();
}

void TellNotTheGateway(const std::string& host, const std::optional<std::string>& gateway,
                       IgnoredHosts* into) {
  std::string line;
  if (gateway) {
    line = kIgnored + host + kNotTheGateway + *gateway + "\n";
  } else {
    line = kIgnored + host + kNoDefaultRoute + "\n";
  }
  Tell(host, "gateway", line, into);
}

void TellStrayUrl(const std::string& host, const char* what, const std::string& url, IgnoredHosts* into) {
  const std::string line = kIgnored + host + kIts + what + " " + parse::UrlForLine(url) + kStray + "\n";
  // Keyed by what, not url, so a description that keeps changing its URL logs once.
  Tell(host, what, line, into);
}

}  // namespace monitor::nat::detail
