// The proxy rules need a server address that is not loopback. This test moves its thread into
// a network namespace of its own, where 192.0.2.1 is a local address, so nothing leaves the box.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "reach/firewall.h"
#include "sim/server/management_server.h"
#include "state/settings.h"
#include "support/agent_state.h"
#include "support/raw_server.h"
#include "wire/request.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawServer;

// Checks which agent requests obey the proxy variables of the environment: those through
// wire::Send ignore them, while reach::GetResult follows them unless the exclusion list covers the
// server. The fixture enters the private network first, then starts a recording proxy on loopback
// and the management server on this address, and sets the variables last. Each test then looks at
// which of the two was contacted.
constexpr const char* kServer = "192.0.2.1";
const char* const kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                       "all_proxy",  "NO_PROXY",   "no_proxy"};

// Threads made afterwards by this thread (servers, children) inherit its namespace.
bool EnterOwnNetwork(std::string& why) {
  // Kept for the whole process, so later tests reuse the namespace, and a failed attempt is not
  // repeated.
  static int state = 0;  // 0 not tried, 1 inside, -1 not permitted
  if (state == 0) {
    // Assumes failure until every step has worked, so both error branches leave it at -1.
    state = -1;
    // Moves only the calling thread, so the servers have to be started after this, from this
    // thread.
    if (::unshare(CLONE_NEWNET) != 0) {
      why = std::string("cannot make a network namespace: ") + std::strerror(errno);
    } else if (std::system(
                   "PATH=\"$PATH:/usr/sbin:/sbin\"; ip link set lo up && ip addr add 192.0.2.1/32 dev lo") !=
               0) {
      why = "cannot configure the namespace's loopback device";
    } else {
      state = 1;
    }
  }
  return state == 1;
}

class EnvironmentProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!EnterOwnNetwork(why)) GTEST_SKIP() << "needs root (CAP_SYS_ADMIN): " << why;
    // Variables inherited from the caller's shell would otherwise decide the outcome.
    for (const char* name : kProxyVariables) unsetenv(name);
    proxy_ = std::make_unique<RawServer>([this](RawConnection& c) {
      std::string request = c.ReadRequest();
      {
        // The handler runs on the proxy's side while the test reads through Proxied(), hence the
        // lock in both.
        std::lock_guard lock(mutex_);
        proxied_ = request;
      }
      // The length must match the body: {"data":[{"ip_list":[]}]} has 25 characters.
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n{\"data\":[{\"ip_list\":[]}]}");
    });
    ASSERT_TRUE(server_.Start(kServer));
    settings.server_address = kServer;
    settings.device_port = server_.device_port();
    settings.node_port = server_.node_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy_->port());
    // Set only now, because the port is known once the proxy runs.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY"}) setenv(name, url.c_str(), 1);
  }
  void TearDown() override {
    // Null when SetUp skipped before starting anything.
    if (!proxy_) return;
    server_.Stop();
    proxy_->Stop();
    for (const char* name : kProxyVariables) unsetenv(name);
  }
  std::string Proxied() {
    std::lock_guard lock(mutex_);
    return proxied_;
  }

  // Declared first and so destroyed last, after both servers are gone.
  testing::SavedAgentState saved_;
  sim::ManagementServer server_;
  std::unique_ptr<RawServer> proxy_;
  std::mutex mutex_;
  std::string proxied_;
};

TEST_F(EnvironmentProxy, ServerRequestsIgnoreIt) {
  wire::Reply reply = wire::Send(wire::Endpoint::DevopsInfo, "K7M0001", std::nullopt);
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(server_.RequestsTo("/api/v1/getDevopsInfo/K7M0001").size(), 1u);
  // Shows that the proxy was not even contacted, although the variables point to it.
  EXPECT_EQ(proxy_->Connections(), 0);
}

TEST_F(EnvironmentProxy, TacticsRequestGoesThroughItInAbsoluteForm) {
  platform::Result<std::string> result = reach::GetResult();
  ASSERT_FALSE(result.error) << *result.error;
  // This is the proxy's canned answer, and the server saw no request, so nothing was forwarded.
  EXPECT_EQ(result.value, "{\"data\":[{\"ip_list\":[]}]}");
  EXPECT_TRUE(server_.Requests().empty());
  auto wire = testing::SplitRequest(Proxied());
  const std::string port = std::to_string(settings.node_port);
  EXPECT_EQ(wire.request_line, "GET http://192.0.2.1:" + port + "/api/cloud/v1/customNodeTactics HTTP/1.1");
  // The length is that of TacticsBody(), compared below; a body of another length needs a new
  // number here.
  std::vector<std::string> expected = {"Content-Length: 185", "Content-Type: application/json",
                                       "Host: 192.0.2.1:" + port,
                                       "User-Agent: velmor-monitor/" + settings.version};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(wire.header_lines, expected);
  EXPECT_EQ(wire.body, reach::TacticsBody());
}

TEST_F(EnvironmentProxy, TacticsRequestGoesDirectWhenExcluded) {
  for (const char* no_proxy : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(no_proxy);
    // Makes the count of 1 below refer to this round alone.
    server_.ClearRequests();
    setenv(no_proxy, "example.com,192.0.2.0/24", 1);
    platform::Result<std::string> result = reach::GetResult();
    // Removed before the next round, so that each spelling is tested on its own.
    unsetenv(no_proxy);
    ASSERT_FALSE(result.error) << *result.error;
    EXPECT_EQ(server_.RequestsTo("/api/cloud/v1/customNodeTactics").size(), 1u);
  }
  EXPECT_EQ(proxy_->Connections(), 0);
}

}  // namespace
}  // namespace monitor
