#include "nat/trust.h"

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
  if (!hosts.count(host) && hosts.size() >= kHostsTold) return false;
  hosts.insert(host);
  return told.insert({host, reason}).second;
}

}  // namespace

std::optional<std::string> TrustedGateway(const Options& options) {
  if (!options.natpmp_gateway.empty()) return options.natpmp_gateway;
  if (!options.root_url.empty()) {
    auto root = parse::ParseHttpUrl(options.root_url);
    if (!root) return std::nullopt;
    return root->host;
  }
  return DefaultGateway();
}

void TellNotTheGateway(const std::string& host, const std::optional<std::string>& gateway) {
  if (!FirstTime(host, "gateway")) return;
  std::string line;
  if (gateway) {
    line = kIgnored + host + kNotTheGateway + *gateway + "\n";
  } else {
    line = kIgnored + host + kNoDefaultRoute + "\n";
  }
  platform::log::Err(line);
}

void TellStrayUrl(const std::string& host, const char* what, const std::string& url) {
  if (!FirstTime(host, what)) return;
  platform::log::Err(kIgnored + host + kIts + what + " " + parse::UrlForLine(url) + kStray + "\n");
}

}  // namespace monitor::nat::detail
