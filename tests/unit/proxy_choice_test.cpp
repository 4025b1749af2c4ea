#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "platform/proxy.h"

namespace monitor::platform::http {
namespace {

struct ProxyCase {
  const char* host;
  std::uint16_t port;
  const char* http_proxy;
  const char* no_proxy;
  const char* proxy_host;  // nullptr: direct
  std::uint16_t proxy_port;
  bool error;
};

TEST(ChooseProxy, FollowsTheEnvironmentAsAStandardClientDoes) {
  const ProxyCase cases[] = {
      {"192.0.2.1", 6016, "", "", nullptr, 0, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "", "10.1.1.1", 3128, false},
      {"192.0.2.1", 6016, "10.1.1.1:3128", "", "10.1.1.1", 3128, false},
      {"192.0.2.1", 6016, "HTTP://user:secret@proxy.example:8080/", "", "proxy.example", 8080, false},
      {"192.0.2.1", 6016, "http://proxy.example", "", "proxy.example", 80, false},
      {"192.0.2.1", 6016, "http://[2001:db8::1]:3128", "", "2001:db8::1", 3128, false},
      // Never for loopback.
      {"127.0.0.1", 6016, "http://10.1.1.1:3128", "", nullptr, 0, false},
      {"127.9.9.9", 6016, "http://10.1.1.1:3128", "", nullptr, 0, false},
      {"localhost", 6016, "http://10.1.1.1:3128", "", nullptr, 0, false},
      {"::1", 6016, "http://10.1.1.1:3128", "", nullptr, 0, false},
      // Exclusions.
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "*", nullptr, 0, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "192.0.2.1", nullptr, 0, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", " example.com , 192.0.2.1 ", nullptr, 0, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "192.0.2.0/24", nullptr, 0, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "192.0.3.0/24", "10.1.1.1", 3128, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "192.0.2.10", "10.1.1.1", 3128, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "192.0.2.1:6016", nullptr, 0, false},
      {"192.0.2.1", 6016, "http://10.1.1.1:3128", "192.0.2.1:80", "10.1.1.1", 3128, false},
      {"mgmt.example.com", 6016, "http://10.1.1.1:3128", "example.com", nullptr, 0, false},
      {"example.com", 6016, "http://10.1.1.1:3128", "EXAMPLE.com", nullptr, 0, false},
      {"example.com", 6016, "http://10.1.1.1:3128", ".example.com", "10.1.1.1", 3128, false},
      {"a.example.com", 6016, "http://10.1.1.1:3128", ".example.com", nullptr, 0, false},
      {"a.example.com", 6016, "http://10.1.1.1:3128", "*.example.com", nullptr, 0, false},
      {"badexample.com", 6016, "http://10.1.1.1:3128", "example.com", "10.1.1.1", 3128, false},
      // Settings that cannot be used: nothing is sent rather than bypassing the proxy.
      {"192.0.2.1", 6016, "https://10.1.1.1:3128", "", nullptr, 0, true},
      {"192.0.2.1", 6016, "socks5://10.1.1.1:1080", "", nullptr, 0, true},
      {"192.0.2.1", 6016, "http://:3128", "", nullptr, 0, true},
      {"192.0.2.1", 6016, "http://10.1.1.1:99999", "", nullptr, 0, true},
      {"192.0.2.1", 6016, "http://10.1.1.1:31x8", "", nullptr, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " via '" + c.http_proxy + "' except '" + c.no_proxy + "'");
    auto d = ChooseProxy(c.host, c.port, {c.http_proxy, c.no_proxy});
    EXPECT_EQ(d.error.has_value(), c.error);
    ASSERT_EQ(d.value.has_value(), c.proxy_host != nullptr);
    if (d.value) {
      EXPECT_EQ(d.value->host, c.proxy_host);
      EXPECT_EQ(d.value->port, c.proxy_port);
    }
  }
}

// The refusal reaches the log line of the request that was not sent, so it reads whole.
TEST(ChooseProxy, UnusableSettingsAreNamedWhole) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://10.1.1.1:3128", "proxy https://10.1.1.1:3128: unsupported proxy scheme \"https\""},
      {"http://:3128", "proxy http://:3128: no host"},
      {"http://[2001:db8::1:3128", "proxy http://[2001:db8::1:3128: bad address"},
      {"http://[2001:db8::1]3128", "proxy http://[2001:db8::1]3128: bad address"},
      {"http://10.1.1.1:99999", "proxy http://10.1.1.1:99999: bad port"},
      {"http://10.1.1.1:31x8", "proxy http://10.1.1.1:31x8: bad port"},
      {"http://10.1.1.1:0", "proxy http://10.1.1.1:0: bad port"},
  };
  for (const auto& [setting, error] : cases) {
    auto d = ChooseProxy("192.0.2.1", 6016, {setting, ""});
    EXPECT_FALSE(d.value) << setting;
    EXPECT_EQ(d.error.value_or("(none)"), error);
  }
}

TEST(ChooseProxy, UpperCaseVariablesComeFirstAndEmptyOnesDoNotCount) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};
  for (const char* n : names) unsetenv(n);
  setenv("http_proxy", "http://lower:1", 1);
  setenv("no_proxy", "lower.example", 1);
  EXPECT_EQ(ProxyEnvironmentFromProcess().http_proxy, "http://lower:1");
  EXPECT_EQ(ProxyEnvironmentFromProcess().no_proxy, "lower.example");
  setenv("HTTP_PROXY", "http://upper:2", 1);
  setenv("NO_PROXY", "", 1);
  EXPECT_EQ(ProxyEnvironmentFromProcess().http_proxy, "http://upper:2");
  EXPECT_EQ(ProxyEnvironmentFromProcess().no_proxy, "lower.example");
  for (const char* n : names) unsetenv(n);
  EXPECT_EQ(ProxyEnvironmentFromProcess().http_proxy, "");
}

}  // namespace
}  // namespace monitor::platform::http
