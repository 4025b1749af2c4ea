// The supervision cycle run pass after pass, time-compressed, against a simulated device,
// server and router that misbehave in turn: the server silent, trickling, resetting, failing,
// talking garbage or sending bodies at the cap; the router gone, erroring, slow, trickling;
// tools hanging, flooding, failing; the download folder missing or full. At the end, threads,
// descriptors, child processes and resident memory are back near where they were after the
// first passes, and every pass ended within the bound its steps give.
// SOAK_PASSES sets the number of passes (`make soak` runs the long form).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "platform/background.h"
#include "platform/http.h"
#include "platform/memory.h"
#include "runner/commands.h"
#include "state/settings.h"
#include "state/state.h"
#include "support/device_world.h"
#include "support/raw_server.h"
#include "support/sim_router.h"

namespace monitor::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;
using testing::RawServer;

// What the process holds.
struct Held {
  long threads = 0;
  long descriptors = 0;
  long children = 0;
  long rss_kib = 0;
};

long Entries(const char* dir) {
  long n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Processes whose parent is this one, zombies included.
long Children() {
  long n = 0;
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // ") S PPID ..."
    std::string rest = line.substr(close + 2);
    auto space = rest.find(' ');
    if (space == std::string::npos) continue;
    if (rest.substr(space + 1, rest.find(' ', space + 1) - space - 1) == self) ++n;
  }
  ::closedir(d);
  return n;
}

// The inodes of the TCP sockets whose local port is one of ports: the server ends of the
// simulated world's connections, which live in this process too (the router holds a silent
// request for a minute) and are none of the agent's.
std::set<std::string> ServerSockets(const std::set<unsigned>& ports) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const unsigned port = static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      if (ports.count(port) != 0) inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

// The open descriptors but the simulated world's server sockets.
std::vector<std::string> Descriptors(const std::set<unsigned>& world_ports) {
  const auto world = ServerSockets(world_ports);
  std::vector<std::string> targets;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      char target[256] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(link.c_str(), target, sizeof target - 1) <= 0)
        continue;  // the listing's own, now closed
      if (world.count(target) == 0) targets.push_back(target);
    }
    ::closedir(d);
  }
  return targets;
}

Held Now(const std::set<unsigned>& world_ports) {
  Held h;
  h.threads = Entries("/proc/self/task");
  // The listing's own descriptor is among the entries.
  h.descriptors = static_cast<long>(Descriptors(world_ports).size()) - 1;
  h.children = Children();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) h.rss_kib = std::atol(line.c_str() + 6);
  return h;
}

// What the open descriptors are, for a failure's message: "socket" and the like by kind.
std::string DescriptorKinds(const std::set<unsigned>& world_ports) {
  std::map<std::string, int> kinds;
  for (const auto& target : Descriptors(world_ports)) ++kinds[target.substr(0, target.find(':'))];
  std::string out;
  for (const auto& [kind, count] : kinds) out += " " + kind + " x" + std::to_string(count);
  return out;
}

std::string Text(const Held& h) {
  return std::to_string(h.threads) + " threads, " + std::to_string(h.descriptors) + " descriptors, " +
         std::to_string(h.children) + " children, " + std::to_string(h.rss_kib / 1024) + " MiB resident";
}

enum class ServerFault { kNone, kSilent, kTrickle, kReset, kStatus500, kGarbage, kAtTheCap };
enum class RouterFault { kNone, kGone, kErroring, kSlow, kTrickle };
enum class ToolFault { kNone, kHang, kFlood, kFail };
enum class FolderFault { kNone, kMissing, kFull };

constexpr ServerFault kServerFaults[] = {
    ServerFault::kNone,      ServerFault::kSilent,  ServerFault::kTrickle, ServerFault::kReset,
    ServerFault::kStatus500, ServerFault::kGarbage, ServerFault::kAtTheCap};
constexpr RouterFault kRouterFaults[] = {RouterFault::kNone, RouterFault::kGone, RouterFault::kErroring,
                                         RouterFault::kSlow, RouterFault::kTrickle};
constexpr ToolFault kToolFaults[] = {ToolFault::kNone, ToolFault::kHang, ToolFault::kFlood, ToolFault::kFail};
constexpr FolderFault kFolderFaults[] = {FolderFault::kNone, FolderFault::kMissing, FolderFault::kFull};
// Tools a fault is given to in turn: probes of each task, the allow-list scripts, the update.
const char* const kFaultyTools[] = {"velmor-get-cpu-temp.sh", "velmor-get-system-version.sh",
                                    "iptables_accept.sh", "velmor-system-update.sh",
                                    "velmor-harddisk-get-id.sh"};
const char* const kFaultyBins[] = {"df", "ifconfig", "ping", "manage"};

std::string Reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A reply of exactly the body cap, of the smallest containers: the most work per byte for
// the JSON reader.
const std::string& BodyAtTheCap() {
  static const std::string body = [] {
    std::string b = "[";
    while (b.size() + 3 < platform::http::kMaxReplyBody) b += "{},";
    b += "{}";
    b.resize(platform::http::kMaxReplyBody - 1, ' ');
    return b + "]";
  }();
  return body;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    // The allocator set as the agent's entry sets it.
    platform::memory::KeepLargeBlocksApart();
    router_ = testing::StartSimRouter({});
    ASSERT_NE(router_, nullptr);
    settings.device_port = device_.port();
    settings.node_port = node_.port();

    timing.dial = 300ms;
    timing.tactics_limit = 500ms;
    timing.command_limit = 400ms;
    timing.fetch_limit = 500ms;
    timing.update_script_limit = 800ms;
    timing.pass_deadline = 3000ms;
    timing.nat_discovery = 300ms;
    timing.nat_soap = 200ms;
    timing.natpmp_request = 100ms;
    timing.mapping_retry = 1ms;
    timing.pass_pause = 0ms;

    world_.SetPingPlan("");
    // The image fetch writes what the order's digest names, unless the folder is gone or full.
    world_.WriteBin("ipfs",
                    "[ \"$1\" = get ] || exit 0\n[ -e '" + world_.root() +
                        "/disk-full' ] && { echo 'Error: write: no space left on device' >&2; exit 1; }\n"
                        "printf image > \"$4\"");
    DeviceId.Set("SN20220602001\n");
    // What every pass starts from, whole: a fault's settings never outlive its pass. (The
    // world's SavedAgentState puts the process's own back after the test.)
    pass_settings_ = settings;
  }

  void TearDown() override { platform::WaitIdle(10s); }

  // The management server on both ports, misbehaving as the pass's fault says.
  void Serve(RawConnection& c) {
    const std::string request = c.ReadRequest(2s);
    if (request.empty()) return;
    const std::string path = request.substr(0, request.find("\r\n"));
    switch (server_fault_.load()) {
      case ServerFault::kNone:
        c.Send(Reply(200, Body(path)));
        return;
      case ServerFault::kSilent:
        c.Hold(5s);
        return;
      case ServerFault::kTrickle:
        if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
        while (c.Pause(20ms) && c.Send("{")) {
        }
        return;
      case ServerFault::kReset:
        c.Reset();
        return;
      case ServerFault::kStatus500:
        c.Send(Reply(500, "{\"error\":\"internal\"}"));
        return;
      case ServerFault::kGarbage:
        c.Send(std::string("\x16\x03\x01\x02\x00garbage\xff\xfe\r\n\r\n{{{", 22));
        return;
      case ServerFault::kAtTheCap:
        // Sent from the one copy, so that the test's own allocations stay out of the figures.
        if (c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BodyAtTheCap().size()) +
                   "\r\n\r\n"))
          c.Send(BodyAtTheCap());
        return;
    }
  }

  std::string Body(const std::string& request_line) const {
    if (request_line.find("/api/v1/getDevopsInfo/") != std::string::npos)
      return "{\"datas\":{\"ipfs_id\":\"12D3KooWTestPeer\",\"hard_ser_num\":\"HD-0001\",\"internet_ip\":"
             "\"203.0.113.7\","
             "\"execute\":" +
             std::to_string(order_.load()) + "}}";
    if (request_line.find("/api/v1/check_version/") != std::string::npos)
      // The digest of "image", what the fetch writes: the update script runs.
      return "{\"code\":0,\"data\":{\"soft_type\":\"velmor-device-os-img\",\"version\":\"2.2.0\",\"url\":"
             "\"QmSoakImage\",\"file_md5\":\"78805a221a988e79ef3f42d7c5bfd418\"},\"message\":\"ok\"}";
    if (request_line.find("/api/cloud/v1/getNodeInfo/") != std::string::npos)
      return "{\"data\":{\"address\":[\"/ip4/192.0.2.1/tcp/4001\"],\"default_network_num\":2}}";
    if (request_line.find("/api/cloud/v1/customNodeTactics") != std::string::npos)
      return "{\"data\":[{\"ip_list\":[\"192.0.2.10\",\"198.51.100.0/24\"]}]}";
    return "{}";
  }

  // Sets the world up for pass n: each kind of fault turns at its own period, so that over
  // the run they meet in every combination.
  void Arrange(int n) {
    const auto server = kServerFaults[n % std::size(kServerFaults)];
    const auto router = kRouterFaults[n % std::size(kRouterFaults)];
    const auto tool = kToolFaults[n % std::size(kToolFaults)];
    const auto folder = kFolderFaults[n % std::size(kFolderFaults)];
    server_fault_ = server;
    order_ = (n / 2) % 2 == 0 ? 3 : (n % 11 == 0 ? 1 : 0);  // image order, now and then a restart

    router_->ClearFaults();
    settings = pass_settings_;
    switch (router) {
      case RouterFault::kNone:
        break;
      case RouterFault::kGone:
        settings.igd_url = "http://" + pass_settings_.natpmp_gateway + ":9/rootDesc.xml";
        break;
      case RouterFault::kErroring:
        router_->AddFault(sim::Fault::Error(sim::Operation::kAny, 501, 1000));
        break;
      case RouterFault::kSlow:
        router_->AddFault(sim::Fault::Silence(sim::Operation::kAny, 1000));
        break;
      case RouterFault::kTrickle:
        settings.igd_url = "http://127.0.0.1:" + std::to_string(trickling_router_.port()) + "/rootDesc.xml";
        settings.natpmp_gateway = "127.0.0.1";  // the gateway, whose NAT-PMP does not answer
        break;
    }
    // The pass's input, not a clean-up: its handle found afresh and its mappings asked for, so
    // that every pass meets its router.
    Nats.Set(nullptr);
    Flag_port_mapping = true;

    // Every tool back to its ordinary self, then one of them faulty.
    world_.WriteTool("velmor-get-cpu-temp.sh", "echo '45 46'");
    world_.WriteTool("velmor-get-system-version.sh", "printf 'current:2.1.0\\nbackup:2.0.9\\n'");
    world_.WriteTool("iptables_accept.sh", "echo accepted");
    world_.WriteTool("velmor-system-update.sh", "true");
    world_.WriteTool("velmor-harddisk-get-id.sh", "echo HD-0001");
    world_.WriteBin("df", "echo '/dev/mapper/LVM 953869 12345 941524 2% /data'");
    world_.WriteBin("ifconfig", "printf '          inet addr:192.168.1.20  Bcast:192.168.1.255\\n'");
    world_.WriteBin("ping", "true");
    world_.WriteBin("manage", "true");
    if (tool != ToolFault::kNone) {
      const std::string body = tool == ToolFault::kHang    ? "sleep 60"
                               : tool == ToolFault::kFlood ? "yes 'flooding output line'"
                                                           : "echo 'tool failed' >&2; exit 3";
      const std::size_t which = static_cast<std::size_t>(n / static_cast<int>(std::size(kToolFaults)));
      if (which % 2 == 0)
        world_.WriteTool(kFaultyTools[(which / 2) % std::size(kFaultyTools)], body);
      else
        world_.WriteBin(kFaultyBins[(which / 2) % std::size(kFaultyBins)], body);
    }

    const std::string download = runner::commands::DownloadDir();
    std::string command = "rm -rf '" + world_.root() + "/disk-full' && mkdir -p '" + download + "'";
    if (folder == FolderFault::kMissing) command = "rm -rf '" + download + "'";
    if (folder == FolderFault::kFull) command += " && touch '" + world_.root() + "/disk-full'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // The longest a pass may take: its steps' bounds one after another (three reachability
  // checks, the gateway search and five tries of three mappings, the three tasks that the
  // pass waits for, the allow-list request and its four scripts), with a second of slack
  // for a loaded machine.
  std::set<unsigned> WorldPorts() const {
    return {device_.port(),
            node_.port(),
            router_->http_port(),
            trickling_router_.port(),
            world_.server.device_port(),
            world_.server.node_port()};
  }

  static Clock::duration PassBound() {
    const auto checks = 3 * timing.command_limit;
    const auto mapping =
        timing.nat_discovery + 5 * 3 * (timing.nat_soap + timing.natpmp_request + timing.mapping_retry);
    const auto tasks = timing.pass_deadline + timing.fetch_limit + timing.update_script_limit;
    const auto allow_list = timing.tactics_limit + 4 * timing.command_limit;
    return checks + mapping + tasks + allow_list + 1s;
  }

  testing::DeviceWorld world_;
  std::atomic<ServerFault> server_fault_{ServerFault::kNone};
  std::atomic<int> order_{0};
  RawServer device_{[this](RawConnection& c) { Serve(c); }};
  RawServer node_{[this](RawConnection& c) { Serve(c); }};
  // A router whose root description comes a byte at a time, for as long as anyone reads.
  RawServer trickling_router_{[](RawConnection& c) {
    if (c.ReadRequest(2s).empty()) return;
    if (!c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100000\r\n\r\n<?xml")) return;
    while (c.Pause(50ms) && c.Send(" ")) {
    }
  }};
  std::unique_ptr<sim::Router> router_;
  Settings pass_settings_;
};

TEST_F(Soak, PassesKeepTheirRhythmAndGiveBackWhatTheyTook) {
  const char* env = std::getenv("SOAK_PASSES");
  const int passes = env ? std::atoi(env) : 140;
  // One turn of the longest fault period, twice over, before the baseline is taken.
  const int warm_up = 2 * static_cast<int>(std::size(kServerFaults));
  ASSERT_GT(passes, warm_up);

  std::int64_t outage = 0;
  Held first;
  Held peak;
  std::vector<Clock::duration> took;
  for (int n = 0; n < passes; ++n) {
    Arrange(n);
    const auto start = Clock::now();
    // On a thread of its own, so that a pass that never ends fails the run instead of hanging it.
    auto pass = std::async(std::launch::async, [&outage] { RunSupervisionPass(outage); });
    if (pass.wait_for(2 * PassBound()) != std::future_status::ready) {
      std::fprintf(stderr, "soak: pass %d has not ended after twice its bound\n", n);
      std::_Exit(1);
    }
    pass.get();
    took.push_back(Clock::now() - start);
    EXPECT_LE(took.back(), PassBound()) << "pass " << n;
    Held now = Now(WorldPorts());
    peak = {std::max(peak.threads, now.threads), std::max(peak.descriptors, now.descriptors),
            std::max(peak.children, now.children), std::max(peak.rss_kib, now.rss_kib)};
    if (n + 1 == warm_up) {
      ASSERT_TRUE(platform::WaitIdle(10s));
      std::this_thread::sleep_for(500ms);
      first = Now(WorldPorts());
    }
  }

  // What a pass left running (a report, a connection being closed) ends within its bounds.
  ASSERT_TRUE(platform::WaitIdle(10s));
  Held last;
  auto settled = [&] {
    last = Now(WorldPorts());
    return last.threads <= first.threads + 2 && last.descriptors <= first.descriptors + 4 &&
           last.children == 0 && last.rss_kib <= first.rss_kib + 4096;
  };
  const bool back = testing::Eventually(settled, 10s);

  std::sort(took.begin(), took.end());
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  std::printf("soak: %d passes; pass time median %lld ms, 95th %lld ms, longest %lld ms (bound %lld ms)\n",
              passes, static_cast<long long>(ms(took[took.size() / 2])),
              static_cast<long long>(ms(took[took.size() * 95 / 100])),
              static_cast<long long>(ms(took.back())), static_cast<long long>(ms(PassBound())));
  std::printf("soak: after %d passes %s\nsoak: at the end     %s\nsoak: at the most    %s\n", warm_up,
              Text(first).c_str(), Text(last).c_str(), Text(peak).c_str());
  EXPECT_TRUE(back) << "after the first passes: " << Text(first) << "; at the end: " << Text(last)
                    << "; descriptors open:" << DescriptorKinds(WorldPorts());
}

}  // namespace
}  // namespace monitor::agent
