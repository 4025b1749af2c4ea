// The simulated server and router refuse a port that something else holds, a second copy of
// themselves included, with a line naming the port and a non-zero exit: a second demo beside a
// first must not listen beside it and take half its requests. Inside a network namespace of its
// own, so the demo's fixed ports are the ones tried.
#include <gtest/gtest.h>

#include "e2e/sim_world.h"

namespace monitor::e2e {
namespace {

inline const std::string kServer = MONITOR_BINARY_DIR "/sim/sim-server";

// A socket of this process holding 127.0.0.1:port.
struct HeldPort {
  int fd = -1;
  HeldPort(int type, std::uint16_t port) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(port);
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

// Stops a child on every way out of a case, a failed assertion included.
struct StoppedAtEnd {
  Child& child;
  ~StoppedAtEnd() { child.Stop(); }
};

struct TakenCase {
  const char* name;
  // What holds the port: the same program with these arguments, or a socket of this process.
  std::optional<std::vector<std::string>> first;
  int socket_type;
  std::uint16_t socket_port;
  std::string program;
  std::vector<std::string> args;
  std::string refusal;  // the whole standard error of the refused one
};

TEST(SimWorldPorts, ATakenPortIsRefusedWithItsNameAndExitStatus1) {
  if (auto why = EnterOwnNetwork(); !why.empty()) GTEST_SKIP() << why;
  const std::string server_hint = " (is another sim-server, demo or test using the port?)\n";
  const std::string router_hint = " (is another sim-router, demo or test using the port?)\n";
  const std::vector<TakenCase> cases = {
      {"a second sim-server",
       std::vector<std::string>{},
       0,
       0,
       kServer,
       {},
       "sim-server: cannot listen on TCP 127.0.0.1:6012: Address already in use" + server_hint},
      {"sim-server, its node port held",
       std::nullopt,
       SOCK_STREAM,
       6016,
       kServer,
       {},
       "sim-server: cannot listen on TCP 127.0.0.1:6016: Address already in use" + server_hint},
      {"a second sim-router",
       std::vector<std::string>{},
       0,
       0,
       kRouter,
       {},
       "sim-router: cannot listen on UDP 127.0.0.1:5351: Address already in use" + router_hint},
      {"a second sim-router, UPnP only",
       std::vector<std::string>{"--no-natpmp"},
       0,
       0,
       kRouter,
       {"--no-natpmp"},
       "sim-router: cannot listen on TCP 127.0.0.1:61900: Address already in use" + router_hint},
      {"sim-router, its UPnP port held",
       std::nullopt,
       SOCK_STREAM,
       61900,
       kRouter,
       {},
       "sim-router: cannot listen on TCP 127.0.0.1:61900: Address already in use" + router_hint},
      {"sim-router, its NAT-PMP port held",
       std::nullopt,
       SOCK_DGRAM,
       5351,
       kRouter,
       {},
       "sim-router: cannot listen on UDP 127.0.0.1:5351: Address already in use" + router_hint},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child first, second;
    StoppedAtEnd first_end{first}, second_end{second};
    std::optional<HeldPort> held;
    if (c.first) {
      first = Spawn(c.program, *c.first, {}, dir / "first.out", dir / "first.err");
      ASSERT_TRUE(testing::Eventually([&] {
        return testing::ReadFile(dir / "first.out").find(": ") != std::string::npos || !first.Running();
      })) << testing::ReadFile(dir / "first.err");
      ASSERT_TRUE(first.Running()) << testing::ReadFile(dir / "first.err");
    } else {
      held.emplace(c.socket_type, c.socket_port);
      ASSERT_GE(held->fd, 0) << std::strerror(errno);
    }

    second = Spawn(c.program, c.args, {}, dir / "second.out", dir / "second.err");
    ASSERT_TRUE(second.WaitEnd(10s)) << testing::ReadFile(dir / "second.out");
    EXPECT_TRUE(WIFEXITED(*second.status) && WEXITSTATUS(*second.status) == 1) << *second.status;
    EXPECT_EQ(testing::ReadFile(dir / "second.err"), c.refusal);
    EXPECT_EQ(testing::ReadFile(dir / "second.out"), "");
    if (c.first) {
      EXPECT_TRUE(first.Running());
      first.Stop();
      EXPECT_TRUE(WIFEXITED(*first.status) && WEXITSTATUS(*first.status) == 0) << *first.status;
    }
  }
}

}  // namespace
}  // namespace monitor::e2e
