// The notification protocol against sockets of the test's own: the watchdog speaking to the
// longest valid path (108 bytes, no room for a NUL), and started only for the process
// WATCHDOG_PID names, at the pace WATCHDOG_USEC asks for. The watchdog starts at most once per
// process: the path case runs in a child of its own.
#include "platform/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/fixtures.h"

namespace monitor::platform::notify {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A datagram socket bound to name (a path, or '@' for the abstract namespace).
class Socket {
 public:
  explicit Socket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    timeval wait{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Socket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // Sends text to the socket at path, from a socket of the caller's own.
  static void SendTo(const std::string& path, const std::string& text) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), length);
    ::close(fd);
  }
  // The datagrams received within d.
  std::vector<std::string> Receive(Clock::duration d) {
    std::vector<std::string> got;
    for (const auto end = Clock::now() + d; Clock::now() < end;) {
      char buffer[64];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, WatchdogSpeaksToAPathOfTheFull108Bytes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from its start: it takes the parent's folder.
  std::optional<testing::TempDir> dir;
  if (std::getenv("VELMOR_NOTIFY_TEST_DIR") == nullptr) {
    dir.emplace();
    ::setenv("VELMOR_NOTIFY_TEST_DIR", dir->path().c_str(), 1);
  }
  std::string path = std::string(std::getenv("VELMOR_NOTIFY_TEST_DIR")) + "/";
  path += std::string(sizeof(sockaddr_un::sun_path) - path.size(), 'n');
  ASSERT_EQ(path.size(), 108u);
  std::optional<Socket> socket;
  if (dir) {
    socket.emplace(path);
    ASSERT_TRUE(socket->bound());
  }

  EXPECT_EXIT(
      {
        ::setenv("WATCHDOG_USEC", "300000", 1);  // every 100 ms
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
        // One byte more names no socket that could exist: the watchdog does not start.
        ::setenv("NOTIFY_SOCKET", (path + "n").c_str(), 1);
        StartWatchdog(std::chrono::milliseconds(60000));
        std::this_thread::sleep_for(300ms);
        Socket::SendTo(path, "too long: nothing before this");
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
        StartWatchdog(std::chrono::milliseconds(60000));
        std::this_thread::sleep_for(350ms);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("VELMOR_NOTIFY_TEST_DIR");
  // What the child sent, queued on the socket meanwhile.
  const auto got = socket->Receive(200ms);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got.front(), "too long: nothing before this");
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], "WATCHDOG=1");
}

TEST(Notify, WatchdogRunsOnlyForTheProcessItsPidNamesAtAThirdOfItsPeriod) {
  const std::string name = "@velmor-notify-test-" + std::to_string(::getpid());
  Socket socket(name);
  ASSERT_TRUE(socket.bound());
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "900000", 1);  // every 300 ms

  // Meant for another process (the service's main process is not us): silent.
  ::setenv("WATCHDOG_PID", std::to_string(::getppid()).c_str(), 1);
  StartWatchdog(std::chrono::milliseconds(60000));
  EXPECT_TRUE(socket.Receive(800ms).empty());

  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  StartWatchdog(std::chrono::milliseconds(60000));
  const auto got = socket.Receive(1500ms);
  // About five in 1.5 s: not once per period (one or two), not a flood.
  EXPECT_GE(got.size(), 3u);
  EXPECT_LE(got.size(), 7u);
  for (const auto& datagram : got) EXPECT_EQ(datagram, "WATCHDOG=1");
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace monitor::platform::notify
