// The proxy choice needs no HTTP machinery: addresses are parsed and compared with Asio's
// address types only.
#include "platform/proxy.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace monitor::platform::http {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<asio::ip::address> ParseAddress(std::string_view host) {
  // The error_code overload doesn't throw, so an ordinary host name simply gives no address.
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  auto address = ParseAddress(host);
  return address && address->is_loopback();
}

// "a.b.c.d/len" or "v6/len"; false when the entry is not a range or the host not an address.
bool InRange(std::string_view range, const asio::ip::address& host, bool& is_range) {
  auto slash = range.find('/');
  is_range = slash != std::string_view::npos;
  if (!is_range) return false;
  auto net = ParseAddress(range.substr(0, slash));
  std::string bits_text(range.substr(slash + 1));
  char* end = nullptr;
  long bits = std::strtol(bits_text.c_str(), &end, 10);
  // The number must fill the rest of the entry, so "/8x" and "/" match nothing. An IPv4 range
  // never matches an IPv6 host, or the reverse.
  if (!net || bits_text.empty() || *end != '\0' || net->is_v4() != host.is_v4()) return false;
  auto bytes_of = [](const asio::ip::address& a) {
    std::vector<unsigned char> out;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  auto n = bytes_of(*net), h = bytes_of(host);
  // Keeps the prefix within the address, 32 bits or 128. A prefix of 0 passes and matches every
  // address of its family.
  if (bits < 0 || static_cast<std::size_t>(bits) > n.size() * 8) return false;
  for (std::size_t i = 0; i < n.size() && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((n[i] & mask) != (h[i] & mask)) return false;
  }
  return true;
}

// Takes the comma-separated entries one at a time and stops at the first match. An entry is tried
// as "*", then as a range, then as an address or a name with an optional port.
bool Excluded(std::string_view host_in, std::uint16_t port, std::string_view no_proxy) {
  std::string host = Lower(host_in);
  auto host_address = ParseAddress(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool is_range = false;
    if (host_address && InRange(entry, *host_address, is_range)) return true;
    if (is_range) continue;
    // An optional ":port" ([v6]:port for addresses in brackets).
    std::string entry_host = entry;
    std::optional<std::uint16_t> entry_port;
    auto colon = entry.rfind(':');
    bool bracketed = !entry.empty() && entry.front() == '[';
    // Without brackets a colon starts a port only if it is the sole one, so "::1" stays a whole
    // address. With brackets it must follow the "]", as in "[::1]:8080".
    if (colon != std::string::npos && (bracketed ? entry[colon - 1] == ']' : entry.find(':') == colon)) {
      entry_host = entry.substr(0, colon);
      int p = std::atoi(entry.c_str() + colon + 1);
      if (p > 0 && p <= 65535) entry_port = static_cast<std::uint16_t>(p);
    }
    if (bracketed && entry_host.size() >= 2 && entry_host.back() == ']')
      entry_host = entry_host.substr(1, entry_host.size() - 2);
    // An entry with a port excludes the host on that port alone; one without a port applies to
    // every port.
    if (entry_port && *entry_port != port) continue;
    // Compared as addresses and not as text, so different spellings of one IPv6 address are equal.
    // An address entry never goes on to the suffix match below.
    if (auto entry_address = ParseAddress(entry_host)) {
      if (host_address && *host_address == *entry_address) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and is then handled as that form.
    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    if (entry_host.empty()) continue;
    if (entry_host.front() == '.') {
      // ".example.com": subdomains only.
      if (host.size() > entry_host.size() && host.ends_with(entry_host)) return true;
    } else if (host == entry_host || host.ends_with("." + entry_host)) {
      // The added dot keeps the match on a label boundary: "example.com" covers api.example.com
      // but not badexample.com.
      return true;
    }
  }
  return false;
}

Result<std::optional<Proxy>> ParseProxy(std::string_view value) {
  std::string text(Trim(value));
  std::string scheme = "http";
  // A value without a scheme, such as "proxy.lan:3128", is read as http.
  auto sep = text.find("://");
  std::string rest = text;
  if (sep != std::string::npos) {
    scheme = Lower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  constexpr char kBadAddress[] = "bad address";
  constexpr char kBadPort[] = "bad port";
  auto bad = [&](const std::string& why) {
    return Result<std::optional<Proxy>>{std::nullopt, "proxy " + text + ": " + why};
  };
  if (scheme != "http") return bad("unsupported proxy scheme \"" + scheme + "\"");
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // Drops user and password up to the last "@", since a password may hold one itself. Proxy is
  // given only the host and port.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad(kBadAddress);
    // For "[::1]:3128" close is 4, so the host is "::1" and the port text starts at 6.
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return bad(kBadAddress);
      port_text = authority.substr(close + 2);
    }
  } else if (auto colon = authority.find(':'); colon != std::string::npos) {
    // An IPv6 address needs its brackets: a bare "fe80::1" splits into host "fe80" and port ":1",
    // which is refused below as a bad port.
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  // Stays when the port is missing or empty, as in "proxy.lan:".
  std::uint16_t port = 80;
  if (!port_text.empty()) {
    // The digit test refuses signs and spaces that atoi would accept, and five digits at most keep
    // its result within an int.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit))
      return bad(kBadPort);
    int p = std::atoi(port_text.c_str());
    if (p <= 0 || p > 65535) return bad(kBadPort);
    port = static_cast<std::uint16_t>(p);
  }
  return {Proxy{host, port}, std::nullopt};
}

}  // namespace

ProxyEnvironment ProxyEnvironmentFromProcess() {
  auto first = [](const char* a, const char* b) {
    for (const char* name : {a, b}) {
      const char* v = std::getenv(name);
      // A variable set to an empty string counts as unset, so the lower-case name is still tried.
      if (v && *v) return std::string(v);
    }
    return std::string();
  };
  return {first("HTTP_PROXY", "http_proxy"), first("NO_PROXY", "no_proxy")};
}

Result<std::optional<Proxy>> ChooseProxy(std::string_view host, std::uint16_t port,
                                         const ProxyEnvironment& env) {
  // An empty result without an error means a direct connection. The proxy value is parsed only
  // after these tests, so a malformed one doesn't fail requests to loopback or excluded hosts.
  if (Trim(env.http_proxy).empty() || IsLoopback(host) || Excluded(host, port, env.no_proxy)) return {};
  return ParseProxy(env.http_proxy);
}

}  // namespace monitor::platform::http
