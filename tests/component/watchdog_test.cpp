// The watchdog against a notification socket of the test's own: a supervision pass within the
// bounds of its steps keeps WATCHDOG=1 coming, one stuck past every bound stops it. The stuck
// step is the image digest of a 1 GiB file (work outside any bounded wait) with the progress
// gap cut to half a second; the healthy one is an update script of 4 s within its limit.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "platform/background.h"
#include "platform/notify.h"
#include "platform/progress.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/device_world.h"

namespace monitor::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::DeviceWorld;

// Receives the datagrams of the socket named in NOTIFY_SOCKET and notes when each came.
class Listener {
 public:
  Listener() {
    const std::string name = "velmor-watchdog-test-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path + 1);  // abstract
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) != 0)
      throw std::runtime_error("cannot bind the notification socket");
    timeval wait{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    reader_ = std::thread([this] {
      char buffer[64];
      while (!stop_) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) continue;
        std::lock_guard lock(mutex_);
        if (std::string(buffer, static_cast<std::size_t>(n)) == "WATCHDOG=1")
          came_.push_back(Clock::now());
        else
          others_.emplace_back(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~Listener() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // The longest stretch without a notification within [from, to].
  Clock::duration LongestSilence(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mutex_);
    Clock::duration longest{0};
    Clock::time_point last = from;
    for (auto t : came_) {
      if (t < from || t > to) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    return std::max(longest, to - last);
  }
  bool CameAfter(Clock::time_point t) {
    std::lock_guard lock(mutex_);
    return !came_.empty() && came_.back() > t;
  }
  std::vector<std::string> Others() {
    std::lock_guard lock(mutex_);
    return others_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::vector<Clock::time_point> came_;
  std::vector<std::string> others_;
};

Listener* listener = nullptr;

class Watchdog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    listener = new Listener;
    timing.progress_gap = 500ms;
    ::setenv("WATCHDOG_USEC", "300000", 1);  // a notification every 100 ms
    platform::notify::StartWatchdog(timing.progress_gap);
  }
  static void TearDownTestSuite() {
    delete listener;
    listener = nullptr;
  }
  void SetUp() override {
    DeviceId.Set("SN20220602001\n");
    timing.update_script_limit = 60s;
    // An image order, the image at the address the version check names.
    world.server.SetDevopsInfo(
        {200, R"({"datas":{"ipfs_id":"12D3KooWTestPeer","hard_ser_num":"HD-0001","execute":3}})", 0ms});
  }
  void TearDown() override { platform::WaitIdle(10s); }

  void OrderImage(const std::string& md5, const std::string& make_image) {
    world.server.SetVersion({200,
                             R"({"code":200,"data":{"soft_type":"velmor-device-os-img","version":"2.1.0",)"
                             R"("url":"QmImage","file_md5":")" +
                                 md5 + R"("}})",
                             0ms});
    world.WriteBin("ipfs", "[ \"$1\" = get ] || exit 0\nmkdir -p \"$(dirname \"$4\")\"\n" + make_image);
  }

  // One pass on this thread as the cycle's; the longest silence while it ran.
  Clock::duration PassSilence(Clock::duration* took) {
    platform::progress::Member member(platform::progress::Activity::kCycle);
    // The notifications flow before the pass.
    EXPECT_TRUE(testing::Eventually([] { return listener->CameAfter(Clock::now() - 150ms); }, 5s));
    std::int64_t outage = 0;
    const auto from = Clock::now();
    RunSupervisionPass(outage);
    const auto to = Clock::now();
    *took = to - from;
    return listener->LongestSilence(from, to);
  }

  DeviceWorld world;
};

TEST_F(Watchdog, PassStuckPastItsBoundsStopsTheNotifications) {
  OrderImage("00000000000000000000000000000000", "truncate -s 1G \"$4\"");
  Clock::duration took;
  const auto silence = PassSilence(&took);
  EXPECT_GE(silence, 2s) << "pass took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  // Out of the stuck step, the notifications come again.
  const auto after = Clock::now();
  EXPECT_TRUE(testing::Eventually([&] { return listener->CameAfter(after); }, 5s));
  EXPECT_TRUE(listener->Others().empty());
}

TEST_F(Watchdog, PassInsideALongUpdateScriptKeepsNotifying) {
  OrderImage("900150983cd24fb0d6963f7d28e17f72", "printf abc > \"$4\"");  // the digest of "abc"
  world.WriteTool("velmor-system-update.sh", "sleep 4");
  Clock::duration took;
  const auto silence = PassSilence(&took);
  EXPECT_GE(took, 4s);  // the script ran to its end
  EXPECT_LT(silence, 1500ms);
  bool ran = false;
  for (const auto& call : world.Calls()) ran = ran || call.rfind("velmor-system-update.sh -path ", 0) == 0;
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace monitor::agent
