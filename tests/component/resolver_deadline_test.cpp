// A name look-up ends by its exchange's deadline even when the name server never answers: the
// proxy named by host name in the environment, and a resolver configuration of the test's own
// (a mount namespace) that names a UDP socket on the loopback of a network namespace of its
// own, which takes the queries and answers none. The system resolver would wait its 20 s.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/http.h"
#include "support/fixtures.h"
#include "support/loopback.h"

namespace monitor::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lays file (with text) over target in this process's own mount namespace.
bool Cover(const std::string& target, const std::string& file, const std::string& text) {
  std::ofstream(file) << text;
  return ::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

TEST(ResolverDeadline, SilentNameServerEndsTheLookUpAtTheDeadline) {
  // Still one thread: a mount namespace of its own is not had otherwise.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) GTEST_SKIP() << "no namespaces: " << std::strerror(errno);
  // Private, or the files laid over below would cover the machine's own. A chroot whose root
  // is no mount point cannot be made so.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "cannot make the mounts private (is / a mount point? a chroot's root may not be one): "
                 << std::strerror(errno);
  ASSERT_TRUE(testing::LoopbackUp());
  testing::TempDir dir;
  // The resolver's files, the test's own. Without /etc/hosts (a minimal system has none) there
  // is no name there to find either; the other two cannot be laid over when missing.
  const struct {
    const char* target;
    const char* text;
    bool may_lack;
  } files[] = {
      {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n", false},
      {"/etc/nsswitch.conf", "hosts: files dns\n", false},
      {"/etc/hosts", "127.0.0.1 localhost\n", true},
  };
  for (const auto& file : files) {
    if (::access(file.target, F_OK) != 0) {
      if (file.may_lack) continue;
      GTEST_SKIP() << "no " << file.target << " to lay the test's own over";
    }
    ASSERT_TRUE(Cover(file.target, dir / std::string(file.target).substr(5), file.text))
        << file.target << ": " << std::strerror(errno);
  }

  // The name server: takes every query and answers none.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);

  ::setenv("http_proxy", "http://proxy.example:3128", 1);
  Request request{"GET", "203.0.113.7", 6012, "/api/cloud/v1/customNodeTactics", {}, std::nullopt};
  Options options;
  options.use_env_proxy = true;
  options.connect_timeout = 1s;
  options.context = platform::Context(Clock::now() + 1s);
  const auto begin = Clock::now();
  auto result = Exchange(request, options);
  const auto took = Clock::now() - begin;
  EXPECT_EQ(result.error.value_or(""), "look up proxy.example: deadline exceeded");
  EXPECT_FALSE(result.value.local_failure);
  EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ::unsetenv("http_proxy");
  ::close(silent);
}

}  // namespace
}  // namespace monitor::platform::http
