// The proxy choice of a standard HTTP client: which proxy, if any, an http URL goes through,
// from HTTP_PROXY/http_proxy and NO_PROXY/no_proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace monitor::platform::http {

// The proxy settings a standard client reads: HTTP_PROXY, else http_proxy; NO_PROXY, else
// no_proxy (the first one that is set and not empty).
struct ProxyEnvironment {
  std::string http_proxy;
  std::string no_proxy;
};
ProxyEnvironment ProxyEnvironmentFromProcess();

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
};
// The proxy for an http URL to host:port (none: connect to the host itself; an error: the
// proxy setting cannot be used, and nothing is sent). Never for localhost or a loopback address; not for
// a host that NO_PROXY excludes ("*", an address, a CIDR range, a domain and its subdomains,
// ".domain" for subdomains only, each optionally with ":port").
Result<std::optional<Proxy>> ChooseProxy(std::string_view host, std::uint16_t port,
                                         const ProxyEnvironment& env);

}  // namespace monitor::platform::http
