// The NAT layer against a real router daemon (miniupnpd) in network namespaces:
//   LAN (203.0.113.10, the agent's NAT calls) -- router (203.0.113.1 | 198.51.100.1, miniupnpd,
//   nft) -- WAN (198.51.100.2, a STUN responder).
// The router is found by real SSDP discovery (or the default route for NAT-PMP and PCP), never
// by a configured URL. miniupnpd serves PCP wherever it serves NAT-PMP: for the NAT-PMP cases
// the router drops PCP packets (as a NAT-PMP-only router that ignores other versions does), so
// that the agent falls back to NAT-PMP; the PCP cases let them through. Needs root, network namespaces,
// miniupnpd-nftables, nftables and procps (sysctl); skips itself otherwise. The two helpers are the program
// real_router_helper, started under `ip netns exec`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helpers/real_router_helper.h"
#include "nat/nat.h"
#include "platform/log.h"
#include "runner/runner.h"
#include "state/settings.h"
#include "support/fixtures.h"

extern char** environ;

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using namespace real_router;

// ---- the test's own side -------------------------------------------------------------

// Built beside this test binary.
std::string HelperPath() {
  std::array<char, 4096> path{};
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(path.data(), static_cast<std::size_t>(n))).parent_path() /
         "real_router_helper";
}

// A process of ours: started with its own standard input and output, stopped and reaped by
// its PID.
struct Child {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output
  std::string buffered;

  bool Start(const std::vector<std::string>& argv, const std::string& stderr_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
    if (rc != 0) pid = -1;
    return rc == 0;
  }
  // The next line (without its end) within the deadline; none at the deadline or the end.
  std::optional<std::string> Line(Clock::time_point deadline) {
    for (;;) {
      auto nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next line that starts with prefix, the prefix removed.
  std::optional<std::string> Said(const std::string& prefix, Clock::time_point deadline) {
    while (auto line = Line(deadline))
      if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
    return std::nullopt;
  }
  // Exit status, or -1 when it had to be killed.
  int Stop(std::chrono::milliseconds grace) {
    if (pid <= 0) return -1;
    int status = 0;
    auto end = Clock::now() + grace;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
      std::this_thread::sleep_for(10ms);
    int result = done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done == 0) {
      ::kill(pid, SIGTERM);
      end = Clock::now() + 2s;
      while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end)
        std::this_thread::sleep_for(10ms);
      if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
    pid = -1;
    if (to >= 0) ::close(to);
    if (from >= 0) ::close(from);
    to = from = -1;
    return result;
  }
  ~Child() { Stop(0ms); }
};

platform::Result<std::string> Ip(const std::vector<std::string>& args) {
  return runner::Run("ip", args, runner::Capture::Both, runner::CommandContext(10s));
}

std::atomic<int> run_counter{0};

enum class Protocol { kUpnp, kNatpmp, kPcp };

// The three namespaces, their links and the router's rules; removed on destruction, also when
// a step failed half-way.
class Topology {
 public:
  // ipv6: every host also has a global IPv6 address of 2001:db8::/32 (no NAT: the router
  // forwards), miniupnpd serves IPv6 (the IGD v2 firewall service, PCP over IPv6), and the
  // router's firewall refuses every new connection from the WAN side that no pinhole lets in:
  // TCP with a reset (at once: the kernel ignores the ICMP refusal of a first SYN and waits a
  // second for its resend), everything else dropped.
  // stun_answer: the external IPv4 address the router learns (empty: its own WAN address).
  explicit Topology(Protocol protocol, bool ipv6 = false, std::string stun_answer = "")
      : upnp_(protocol == Protocol::kUpnp),
        pcp_(protocol == Protocol::kPcp),
        ipv6_(ipv6),
        stun_answer_(std::move(stun_answer)) {
    prefix_ = "vmrr" + std::to_string(::getpid()) + "n" + std::to_string(++run_counter);
    lan_ = prefix_ + "-lan";
    rtr_ = prefix_ + "-rtr";
    wan_ = prefix_ + "-wan";
  }
  ~Topology() {
    lan_child.Stop(0ms);
    device.Stop(0ms);
    miniupnpd.Stop(0ms);
    stun.Stop(0ms);
    for (const auto& ns : {lan_, wan_, rtr_})
      if (made_) Ip({"netns", "del", ns});
  }
  const std::string& lan() const { return lan_; }
  const std::string& rtr() const { return rtr_; }
  const std::string& wan() const { return wan_; }
  std::string leases() const { return dir_ / "upnp.leases"; }
  std::string leases6() const { return dir_ / "upnp6.leases"; }
  std::string log() const { return testing::ReadFile(dir_ / "miniupnpd.log"); }

  // Empty on success, else what failed.
  std::string Up() {
    made_ = true;
    for (const auto& ns : {rtr_, lan_, wan_}) {
      if (auto r = Ip({"netns", "add", ns}); r.error) return "ip netns add " + ns + ": " + r.value;
      if (auto r = Ip({"-n", ns, "link", "set", "lo", "up"}); r.error) return "lo up: " + r.value;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"-n", rtr_, "link", "add", "br-lan", "type", "bridge"},
        {"-n", rtr_, "addr", "add", std::string(kRouterLan) + "/24", "dev", "br-lan"},
        {"-n", rtr_, "link", "set", "br-lan", "up"},
        {"link", "add", "rl0", "netns", rtr_, "type", "veth", "peer", "name", "lan0", "netns", lan_},
        {"-n", rtr_, "link", "set", "rl0", "master", "br-lan", "up"},
        {"-n", lan_, "addr", "add", std::string(kLanAddress) + "/24", "dev", "lan0"},
        {"-n", lan_, "link", "set", "lan0", "up"},
        // SSDP multicast and libnatpmp's gateway both need the default route.
        {"-n", lan_, "route", "add", "default", "via", kRouterLan},
        {"link", "add", "wan0", "netns", rtr_, "type", "veth", "peer", "name", "wan0", "netns", wan_},
        {"-n", rtr_, "addr", "add", std::string(kRouterWan) + "/24", "dev", "wan0"},
        {"-n", rtr_, "link", "set", "wan0", "up"},
        {"-n", wan_, "addr", "add", std::string(kStunAddress) + "/24", "dev", "wan0"},
        {"-n", wan_, "link", "set", "wan0", "up"},
        {"netns", "exec", rtr_, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
    };
    for (const auto& step : steps)
      if (auto r = Ip(step); r.error) return "ip " + step[2] + " " + step[3] + ": " + r.value;
    if (ipv6_) {
      if (auto failed = UpIpv6(); !failed.empty()) return failed;
    }

    // miniupnpd expects its chains to exist.
    testing::WriteFile(
        dir_ / "rules.nft",
        R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "br-lan" accept
    jump miniupnpd
)" +
            std::string(ipv6_ ? R"(    meta nfproto ipv6 iifname "wan0" meta l4proto tcp reject with tcp reset
)"
                              : "") +
            R"(  }
  chain miniupnpd { }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)" + std::string(pcp_ ? "" : R"(table inet pcp_off {
  chain input {
    type filter hook input priority 0; policy accept;
    udp dport 5351 @th,64,8 2 drop
  }
}
)"));
    if (auto r = Ip({"netns", "exec", rtr_, "nft", "-f", dir_ / "rules.nft"}); r.error)
      return "nft: " + r.value;

    // miniupnpd refuses a reserved WAN address unless it learnt it by STUN, so STUN first.
    std::vector<std::string> stun_command = {"/usr/bin/ip", "netns", "exec", wan_, HelperPath(), "stun"};
    if (!stun_answer_.empty()) stun_command.push_back(stun_answer_);
    if (!stun.Start(stun_command, dir_ / "stun.err")) return "cannot start the STUN responder";
    if (!stun.Said("stun: listening", Clock::now() + 10s)) return "the STUN responder did not start";

    return StartMiniupnpd(2869);
  }

  // miniupnpd on that HTTP port, up and forwarding; empty on success, else what failed.
  std::string StartMiniupnpd(int http_port) {
    testing::WriteFile(dir_ / "miniupnpd.conf",
                       "ext_ifname=wan0\nlistening_ip=br-lan\nhttp_port=" + std::to_string(http_port) +
                           "\n"
                           "enable_upnp=" +
                           std::string(upnp_ ? "yes" : "no") +
                           "\n"
                           "enable_natpmp=" +
                           std::string(upnp_ ? "no" : "yes") +
                           "\n"
                           "secure_mode=yes\nsystem_uptime=no\nnotify_interval=60\n" +
                           (ipv6_ ? "ipv6_disable=no\nforce_igd_desc_v1=no\nlease_file6=" + leases6() + "\n"
                                  : std::string("ipv6_disable=yes\n")) +
                           "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nfriendly_name=Test IGD\n"
                           "lease_file=" +
                           leases() +
                           "\n"
                           // PCP's floor (120 s by default) down to the agent's 30 s lease and below.
                           "min_lifetime=5\n"
                           "ext_perform_stun=yes\next_stun_host=" +
                           kStunAddress +
                           "\next_stun_port=3478\n"
                           "allow 1024-65535 203.0.113.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n");
    const std::string log_file = dir_ / "miniupnpd.log";
    if (!miniupnpd.Start({"/usr/bin/ip", "netns", "exec", rtr_, "/usr/sbin/miniupnpd", "-d", "-f",
                          dir_ / "miniupnpd.conf", "-P", dir_ / "miniupnpd.pid"},
                         log_file))
      return "cannot start miniupnpd";
    const std::string ready = upnp_ ? "HTTP listening on port" : "Listening for NAT-PMP/PCP traffic";
    bool up = testing::Eventually(
        [&] {
          std::string text = testing::ReadFile(log_file);
          return text.find(ready) != std::string::npos || ::waitpid(miniupnpd.pid, nullptr, WNOHANG) != 0;
        },
        15s);
    std::string text = testing::ReadFile(log_file);
    if (!up || text.find(ready) == std::string::npos) return "miniupnpd did not come up:\n" + text;
    if (text.find("Port forwarding is now enabled") == std::string::npos)
      return "no port forwarding:\n" + text;
    // miniupnpd says it listens on HTTP before it opens its SSDP socket and joins the group;
    // a search sent in between is lost, so wait for the join too.
    // A socket bound is one that takes requests: the daemon's loop reads what it queued.
    for (const auto& [family, what] : Listeners(http_port))
      if (!testing::Eventually([&] { return Listens(family, what); }, 10s))
        return "miniupnpd does not listen on " + what + ":\n" + testing::ReadFile(log_file);
    if (upnp_ && !testing::Eventually(
                     [&] {
                       auto r = Ip({"-n", rtr_, "maddr", "show", "dev", "br-lan"});
                       return !r.error && r.value.find("239.255.255.250") != std::string::npos;
                     },
                     10s))
      return "miniupnpd did not join the SSDP group:\n" + testing::ReadFile(log_file);
    return {};
  }

  // A power cut: the daemon gone with its table (lease file and forwarding rules), then back
  // on another HTTP port.
  std::string Reboot(int http_port) {
    miniupnpd.Stop(5s);
    std::filesystem::remove(leases());
    for (const char* chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"})
      if (auto r = Ip({"netns", "exec", rtr_, "nft", "flush", "chain", "inet", "filter", chain}); r.error)
        return std::string("nft flush ") + chain + ": " + r.value;
    return StartMiniupnpd(http_port);
  }

  // The IPv6 side: addresses usable at once (no duplicate detection), no autoconfiguration,
  // the LAN's default route and the WAN's route back to the LAN through the router.
  std::string UpIpv6() {
    std::vector<std::vector<std::string>> steps;
    for (const auto& ns : {rtr_, lan_, wan_})
      for (const char* key : {"net.ipv6.conf.all.accept_ra=0", "net.ipv6.conf.default.accept_ra=0"})
        steps.push_back({"netns", "exec", ns, "sysctl", "-qw", key});
    const std::vector<std::vector<std::string>> links = {
        {"-n", rtr_, "addr", "add", std::string(kRouterLan6) + "/64", "dev", "br-lan", "nodad"},
        {"-n", rtr_, "addr", "add", std::string(kRouterWan6) + "/64", "dev", "wan0", "nodad"},
        {"-n", lan_, "addr", "add", std::string(kLanAddress6) + "/64", "dev", "lan0", "nodad"},
        {"-n", wan_, "addr", "add", std::string(kWanAddress6) + "/64", "dev", "wan0", "nodad"},
        {"-n", lan_, "-6", "route", "add", "default", "via", kRouterLan6},
        {"-n", wan_, "-6", "route", "add", "2001:db8:1::/64", "via", kRouterWan6},
        {"netns", "exec", rtr_, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"},
    };
    steps.insert(steps.end(), links.begin(), links.end());
    for (const auto& step : steps) {
      if (auto r = Ip(step); r.error) {
        std::string words;
        for (const auto& w : step) words += " " + w;
        return "ip" + words + ": " + r.value;
      }
    }
    return {};
  }

  // The daemon's sockets that this set-up waits for: (ss family flag, "udp 5351" or "tcp 2869").
  std::vector<std::pair<std::string, std::string>> Listeners(int http_port) const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string what = upnp_ ? "tcp " + std::to_string(http_port) : "udp 5351";
    // With IPv6, miniupnpd's HTTP socket is one IPv6 socket that takes IPv4 as well.
    if (upnp_ && ipv6_) return {{"-6", what}};
    out.push_back({"-4", what});
    if (ipv6_) out.push_back({"-6", what});
    return out;
  }
  bool Listens(const std::string& family, const std::string& what) const {
    const bool tcp = what.rfind("tcp", 0) == 0;
    const std::string port = what.substr(4);
    auto r = Ip({"netns", "exec", rtr_, "ss", "-Hn", family, tcp ? "-tl" : "-ul", "sport = :" + port});
    return !r.error && r.value.find(":" + port) != std::string::npos;
  }

  // One TCP connection from a host of the topology: "connected", "refused", ...
  static std::string Reach(const std::string& from, const std::string& address, int port) {
    auto r =
        runner::Run("ip", {"netns", "exec", from, HelperPath(), "connect", address, std::to_string(port)},
                    runner::Capture::Both, runner::CommandContext(10s));
    std::string out = r.value;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return r.error ? "failed: " + *r.error + " " + out : out;
  }

  bool StartLan() {
    return lan_child.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "lan"}, dir_ / "lan.err");
  }
  bool StartLanPasses() {
    return lan_child.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "lan-passes"},
                           dir_ / "lan.err");
  }
  bool StartLanSearch() {
    return lan_child.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "lan-search"},
                           dir_ / "lan.err");
  }
  bool StartPinholeByHand() {
    return lan_child.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "pinhole-by-hand"},
                           dir_ / "lan.err");
  }
  // The device's ports, in a process of their own that outlives the agent's helper.
  bool StartDevicePorts() {
    return device.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "listen"},
                        dir_ / "device.err") &&
           device.Said(kSay, Clock::now() + 10s) == std::string("listening ") + kLanAddress6;
  }
  bool StartLanPinholeKept() {
    return lan_child.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "lan-pinhole-kept"},
                           dir_ / "lan.err");
  }
  bool StartLanKept() {
    return lan_child.Start({"/usr/bin/ip", "netns", "exec", lan_, HelperPath(), "lan-kept"},
                           dir_ / "lan.err");
  }
  std::string LanErrors() const { return testing::ReadFile(dir_ / "lan.err"); }

  Child stun, miniupnpd, lan_child, device;

 private:
  bool upnp_, pcp_, ipv6_;
  std::string stun_answer_;
  bool made_ = false;
  std::string prefix_, lan_, rtr_, wan_;
  testing::TempDir dir_;
};

std::optional<std::string> WhyNotRunnable();

// The IPv6 cases need IPv6 in the kernel as well.
std::optional<std::string> WhyNotRunnableOverIpv6() {
  if (auto why = WhyNotRunnable()) return why;
  if (!std::filesystem::exists("/proc/net/if_inet6")) return "needs IPv6 in the kernel (/proc/net/if_inet6)";
  return std::nullopt;
}

std::optional<std::string> WhyNotRunnable() {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  // Under qemu-user without binfmt_misc an arm64 binary cannot start another.
  if (auto r = runner::Run(HelperPath(), {}, runner::Capture::Both, runner::CommandContext(10s));
      r.value.rfind("usage:", 0) != 0)
    return "cannot start " + HelperPath() + ": " + r.error.value_or(r.value);
  const std::pair<const char*, const char*> tools[] = {{"/usr/sbin/miniupnpd", "miniupnpd-nftables"},
                                                       {"/usr/sbin/nft", "nftables"},
                                                       {"/usr/bin/ip", "iproute2"},
                                                       {"/usr/sbin/sysctl", "procps"}};
  for (const auto& [tool, package] : tools)
    if (!std::filesystem::exists(tool))
      return std::string("needs ") + tool + " (Debian package " + package + ")";
  std::string probe = "vmrrprobe" + std::to_string(::getpid());
  if (auto r = Ip({"netns", "add", probe}); r.error) return "cannot make network namespaces: " + r.value;
  // Entering one remounts /, which fails where / is no mount point (a plain chroot).
  std::optional<std::string> why;
  if (auto r = Ip({"-n", probe, "link", "set", "lo", "up"}); r.error)
    why = "cannot enter network namespaces (ip -n): " + r.value;
  else if (auto e = Ip({"netns", "exec", probe, "true"}); e.error)
    why = "cannot run in network namespaces (ip netns exec): " + e.value;
  Ip({"netns", "del", probe});
  return why;
}

struct Lease {
  std::string protocol, client, description;
  long external = 0, internal = 0;
  long long expiry = 0;
};

// miniupnpd's lease file: PROTOCOL:EXTERNAL:CLIENT:INTERNAL:EXPIRY:DESCRIPTION per line.
std::vector<Lease> ReadLeases(const std::string& path) {
  std::vector<Lease> out;
  std::istringstream in(testing::ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (int i = 0; i < 5; ++i) {
      auto colon = line.find(':', start);
      if (colon == std::string::npos) break;
      f.push_back(line.substr(start, colon - start));
      start = colon + 1;
    }
    if (f.size() != 5) continue;
    out.push_back({f[0], f[2], line.substr(start), std::stol(f[1]), std::stol(f[3]), std::stoll(f[4])});
  }
  return out;
}

// Reaches the agent's port through the router from the internet side.
bool ConnectsFromWan(const Topology& topology, int port) {
  auto r = Ip({"netns", "exec", topology.wan(), "bash", "-c",
               "exec 3<>/dev/tcp/" + std::string(kRouterWan) + "/" + std::to_string(port)});
  return !r.error;
}

void RunAgainstRealRouter(Protocol protocol) {
  if (auto why = WhyNotRunnable()) GTEST_SKIP() << *why;
  const bool upnp = protocol == Protocol::kUpnp;
  Topology topology(protocol);
  std::string failed = topology.Up();
  ASSERT_EQ(failed, "");
  ASSERT_TRUE(topology.StartLan());
  Child& lan = topology.lan_child;
  auto deadline = Clock::now() + 30s;

  auto said = [&] { return lan.Said(kSay, deadline).value_or("(nothing)"); };
  const std::string gateway = said();
  const std::map<Protocol, std::string> gateways = {
      {Protocol::kUpnp, "gateway UPnP http://203.0.113.1:2869/ctl/IPConn"},
      {Protocol::kNatpmp, "gateway NAT-PMP 203.0.113.1"},
      {Protocol::kPcp, "gateway PCP 203.0.113.1"}};
  ASSERT_EQ(gateway, gateways.at(protocol)) << topology.LanErrors() << topology.log();
  EXPECT_EQ(said(), "address 198.51.100.1");
  EXPECT_EQ(said(), "mapped 4001 4001");
  EXPECT_EQ(said(), "mapped 5001 5001");
  EXPECT_EQ(said(), "mapped 2222 2222");
  ASSERT_EQ(said(), "ready") << topology.LanErrors();

  // The router's own record: the three mappings to the device, with the 30 s lease and (UPnP
  // only: NAT-PMP has no description, PCP's is the router's own with the nonce) the serial number.
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto leases = ReadLeases(topology.leases());
  ASSERT_EQ(leases.size(), 3u) << testing::ReadFile(topology.leases());
  for (const auto& lease : leases) {
    SCOPED_TRACE(lease.internal);
    EXPECT_EQ(lease.protocol, "TCP");
    EXPECT_EQ(lease.client, kLanAddress);
    EXPECT_EQ(lease.external, lease.internal);
    if (protocol == Protocol::kPcp)
      EXPECT_EQ(lease.description.rfind("PCP MAP ", 0), 0u) << lease.description;
    else
      EXPECT_EQ(lease.description,
                upnp ? std::string(kSerial) : "NAT-PMP " + std::to_string(lease.internal) + " tcp");
    EXPECT_GE(lease.expiry - now.count(), 20);
    EXPECT_LE(lease.expiry - now.count(), 31);
  }
  EXPECT_TRUE(ConnectsFromWan(topology, 4001));  // the router forwards it

  ASSERT_EQ(::write(lan.to, "delete\n", 7), 7);
  EXPECT_EQ(said(), "deleted 2222 ok");
  EXPECT_EQ(said(), "deleted 4001 ok");
  EXPECT_EQ(said(), "deleted 5001 ok");
  EXPECT_EQ(said().rfind("deleted 8080 ", 0), 0u);  // never mapped: the router's answer is its own
  EXPECT_EQ(said(), "done");
  // Checked while miniupnpd still runs (it keeps mappings across its own restarts) and the
  // device still listens on 4001.
  EXPECT_TRUE(ReadLeases(topology.leases()).empty()) << testing::ReadFile(topology.leases());
  EXPECT_FALSE(ConnectsFromWan(topology, 4001));
  ASSERT_EQ(::write(lan.to, "exit\n", 5), 5);
  EXPECT_EQ(lan.Stop(10s), 0) << topology.LanErrors();
}

// Three short leases held by the keeper alone for three times their length, sampled from the
// router's lease file; then SIGTERM empties it.
void KeepOnRealRouter(Protocol protocol) {
  if (auto why = WhyNotRunnable()) GTEST_SKIP() << *why;
  Topology topology(protocol);
  ASSERT_EQ(topology.Up(), "");
  ASSERT_TRUE(topology.StartLanKept());
  Child& lan = topology.lan_child;
  auto deadline = Clock::now() + 30s;
  auto said = [&] { return lan.Said(kSay, deadline).value_or("(nothing)"); };
  ASSERT_EQ(said().rfind("gateway ", 0), 0u) << topology.LanErrors() << topology.log();
  for (const char* line : {"mapped 4001 4001", "mapped 5001 5001", "mapped 2222 2222", "ready"})
    ASSERT_EQ(said(), line) << topology.LanErrors();

  // miniupnpd replaces a renewed mapping (its rule and its line in the file) and, on a loaded
  // machine, the line may be gone for a moment. A mapping has lapsed when the router's own
  // expiry time, as last read, has passed (a second of slack for the file's whole seconds)
  // while it was not renewed; a line gone for a moment before that is the replacement, but
  // one gone for half the lease is missing all the same.
  const auto until = Clock::now() + 3 * kShortLease;
  std::map<long, Clock::time_point> absent_since;
  std::map<long, long> last_expiry;
  while (Clock::now() < until) {
    auto leases = ReadLeases(topology.leases());
    auto wall =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    for (long port : {2222L, 4001L, 5001L}) {
      auto lease =
          std::find_if(leases.begin(), leases.end(), [&](const Lease& l) { return l.external == port; });
      if (lease != leases.end()) {
        EXPECT_GE(lease->expiry, wall.count()) << "lapsed: " << port;
        last_expiry[port] = lease->expiry;
        absent_since.erase(port);
        continue;
      }
      ASSERT_TRUE(last_expiry.count(port)) << "never seen: " << port;
      ASSERT_LE(wall.count(), last_expiry[port] + 1) << "lapsed: " << port << "\n"
                                                     << testing::ReadFile(topology.leases());
      auto since = absent_since.emplace(port, Clock::now()).first->second;
      ASSERT_LT(Clock::now() - since, kShortLease / 2) << "missing: " << port << "\n"
                                                       << testing::ReadFile(topology.leases());
    }
    std::this_thread::sleep_for(100ms);
  }
  auto begin = Clock::now();
  ASSERT_EQ(::kill(lan.pid, SIGTERM), 0);
  EXPECT_EQ(lan.Stop(15s), 0) << topology.LanErrors();
  EXPECT_LT(Clock::now() - begin, timing.shutdown_budget + 2s);
  EXPECT_TRUE(ReadLeases(topology.leases()).empty()) << testing::ReadFile(topology.leases());
  EXPECT_FALSE(ConnectsFromWan(topology, 4001));
  // No failed renewal on the standard error.
  std::string err = topology.LanErrors();
  EXPECT_EQ(err.find("not renewed"), std::string::npos) << err;
}

// The router restarts on another HTTP port with its table lost after the first pass: the same
// handle finds it again, and the three mappings stand again within two passes.
TEST(RealRouter, UpnpMappingsStandAgainWithinTwoPassesAfterARouterReboot) {
  if (auto why = WhyNotRunnable()) GTEST_SKIP() << *why;
  Topology topology(Protocol::kUpnp);
  ASSERT_EQ(topology.Up(), "");
  ASSERT_TRUE(topology.StartLanPasses());
  Child& lan = topology.lan_child;
  auto deadline = Clock::now() + 60s;
  auto said = [&] { return lan.Said(kSay, deadline).value_or("(nothing)"); };
  auto pass = [&] {
    EXPECT_EQ(::write(lan.to, "pass\n", 5), 5);
    return said();
  };
  ASSERT_EQ(said(), "gateway UPnP http://203.0.113.1:2869/ctl/IPConn")
      << topology.LanErrors() << topology.log();
  ASSERT_EQ(pass(), "pass ok UPnP http://203.0.113.1:2869/ctl/IPConn") << topology.LanErrors();
  ASSERT_EQ(ReadLeases(topology.leases()).size(), 3u);

  ASSERT_EQ(topology.Reboot(2870), "");
  ASSERT_TRUE(ReadLeases(topology.leases()).empty());
  std::string last = pass();
  int passes = 1;
  if (last.rfind("pass ok ", 0) != 0) {
    last = pass();
    passes = 2;
  }
  EXPECT_EQ(last, "pass ok UPnP http://203.0.113.1:2870/ctl/IPConn") << "after " << passes << " passes\n"
                                                                     << topology.LanErrors();
  auto leases = ReadLeases(topology.leases());
  ASSERT_EQ(leases.size(), 3u) << testing::ReadFile(topology.leases());
  for (const auto& lease : leases) {
    EXPECT_EQ(lease.client, kLanAddress);
    EXPECT_EQ(lease.external, lease.internal);  // the same ports as before the reboot
  }
  ASSERT_EQ(::write(lan.to, "exit\n", 5), 5);
  EXPECT_EQ(lan.Stop(10s), 0) << topology.LanErrors();
}

// SIGTERM at any moment of the search over PCP (and of the address read after it) leaves no
// forward on the router: nothing asked for there may create one. 20 runs, the signal 0 to 95 ms
// after the search began (it finds the router within a few ms; the UPnP side's listening goes on).
TEST(RealRouter, SigtermDuringThePcpSearchLeavesNoForward) {
  if (auto why = WhyNotRunnable()) GTEST_SKIP() << *why;
  Topology topology(Protocol::kPcp);
  ASSERT_EQ(topology.Up(), "");
  int left = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(topology.StartLanSearch());
    Child& lan = topology.lan_child;
    ASSERT_EQ(lan.Said(kSay, Clock::now() + 10s), "searching") << topology.LanErrors();
    std::this_thread::sleep_for(std::chrono::milliseconds(run * 5));
    ASSERT_EQ(::kill(lan.pid, SIGTERM), 0);
    EXPECT_EQ(lan.Stop(15s), 0) << topology.LanErrors();
    if (!ReadLeases(topology.leases()).empty()) ++left;
    std::filesystem::remove(topology.leases());  // a forward left would count once
  }
  EXPECT_EQ(left, 0) << topology.log();
}

// What the WAN host (the internet) and the router (the LAN side) get from the device's three
// ports over IPv6, "PORT OUTCOME" each.
std::vector<std::string> ReachOverIpv6(const std::string& from) {
  std::vector<std::string> out;
  for (int port : {4001, 5001, 2222})
    out.push_back(std::to_string(port) + " " + Topology::Reach(from, kLanAddress6, port));
  return out;
}

// The router's IPv6 side with no agent: its firewall lets nothing in from the WAN until a
// pinhole (a PCP MAP made by the codec alone, sent to the default route's gateway; then the
// NAT layer's PCP firewall) opens 4001 to the device's global address, and nothing else; its
// deletion shuts 4001 again.
TEST(RealRouter, PcpPinholesByHandAndByTheNatLayerOpenOnlyTheSwarmPortOverIpv6) {
  if (auto why = WhyNotRunnableOverIpv6()) GTEST_SKIP() << *why;
  Topology topology(Protocol::kPcp, true);
  ASSERT_EQ(topology.Up(), "");
  ASSERT_TRUE(topology.StartPinholeByHand());
  Child& lan = topology.lan_child;
  auto deadline = Clock::now() + 30s;
  auto said = [&] { return lan.Said(kSay, deadline).value_or("(nothing)"); };
  auto order = [&](const std::string& line) {
    EXPECT_EQ(::write(lan.to, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1));
  };
  ASSERT_EQ(said(), std::string("address ") + kLanAddress6) << topology.LanErrors();
  ASSERT_EQ(said(), "ready") << topology.LanErrors();

  const std::vector<std::string> open_inside = {"4001 connected", "5001 connected", "2222 connected"};
  const std::vector<std::string> closed = {"4001 refused", "5001 refused", "2222 refused"};
  const std::vector<std::string> only_4001 = {"4001 connected", "5001 refused", "2222 refused"};
  // The device listens on all three all along, so a refusal seen from the WAN is the router's.
  EXPECT_EQ(ReachOverIpv6(topology.rtr()), open_inside);
  EXPECT_EQ(ReachOverIpv6(topology.wan()), closed);

  struct Step {
    const char* order;
    std::string answer;
    const std::vector<std::string>* reach;  // from the WAN after it; nullptr: not probed
    std::chrono::seconds within{0};         // 0: at once
  } steps[] = {
      // The codec alone.
      {"open", "open granted 120", &only_4001},
      {"close", "close answered SUCCESS", &closed},
      // The NAT layer's PCP firewall, found at the default IPv6 route's gateway.
      {"find", std::string("found PCP ") + kRouterLan6, nullptr},
      {"backend open", "backend open ok 120", &only_4001},
      {"backend close", "backend close ok 0", &closed},
      // miniupnpd forgets a pinhole's nonce when it renews it and then refuses its deletion:
      // the closing leaves it the shortest lease the router grants (min_lifetime, 5 s here).
      {"backend open", "backend open ok 120", nullptr},
      {"backend update", "backend update ok 300", &only_4001},
      {"backend close", "backend close ok 5", &closed, 10s},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.order);
    order(step.order);
    ASSERT_EQ(said(), step.answer) << topology.log();
    if (step.reach == nullptr) continue;
    if (step.within.count() == 0) {
      EXPECT_EQ(ReachOverIpv6(topology.wan()), *step.reach);
    } else {
      EXPECT_TRUE(
          testing::Eventually([&] { return ReachOverIpv6(topology.wan()) == *step.reach; }, step.within))
          << ReachOverIpv6(topology.wan())[0];
    }
  }
  order("exit");
  EXPECT_EQ(lan.Stop(10s), 0) << topology.LanErrors();
}

// Behind a PCP router whose IPv4 side is a carrier-grade NAT (its external address is
// 100.64.0.1) and whose IPv6 firewall takes pinholes: with the agent's NAT layer (the
// pass's three mappings and the pinhole, then the keeper alone, then SIGTERM), the WAN host
// reaches the device's 4001 over IPv6 from the pass on and past the pinhole's lease, and never
// 5001 or 2222; after the shutdown 4001 is refused again. miniupnpd 2.3.1 refuses the deletion
// of a pinhole it has renewed, so the shutdown leaves it the router's shortest lease
// (min_lifetime, 5 s): refused within that (and some slack), where its own lease would hold
// it 14 s at least.
// Over UPnP the pinhole is the IGD v2 firewall service's (asked at the router's IPv6 address);
// its deletion is taken, so the refusal follows the shutdown at once.
void PinholeLetsTheSwarmPortInOverIpv6WhileTheAgentRuns(Protocol protocol, const std::string& gateway) {
  if (auto why = WhyNotRunnableOverIpv6()) GTEST_SKIP() << *why;
  Topology topology(protocol, true, kSharedAddress);
  ASSERT_EQ(topology.Up(), "");
  ASSERT_TRUE(topology.StartDevicePorts());
  ASSERT_TRUE(topology.StartLanPinholeKept());
  Child& lan = topology.lan_child;
  auto deadline = Clock::now() + 30s;
  auto said = [&] { return lan.Said(kSay, deadline).value_or("(nothing)"); };
  ASSERT_EQ(said(), "gateway " + gateway) << topology.LanErrors() << topology.log();
  ASSERT_EQ(said(), std::string("address ") + kSharedAddress) << topology.LanErrors();
  for (const char* line : {"mapped 4001 4001", "mapped 5001 5001", "mapped 2222 2222", "ready"})
    ASSERT_EQ(said(), line) << topology.LanErrors();

  const std::vector<std::string> closed = {"4001 refused", "5001 refused", "2222 refused"};
  const std::vector<std::string> only_4001 = {"4001 connected", "5001 refused", "2222 refused"};
  EXPECT_EQ(ReachOverIpv6(topology.rtr()),
            (std::vector<std::string>{"4001 connected", "5001 connected", "2222 connected"}));
  const auto until = Clock::now() + kPinholeLease + 3s;
  int samples = 0;
  while (Clock::now() < until) {
    auto reached = ReachOverIpv6(topology.wan());
    // miniupnpd renews a pinhole by deleting its rule and adding it again: a SYN in between
    // is refused. A pinhole that lapsed stays refused.
    if (reached[0] == "4001 refused") {
      std::this_thread::sleep_for(200ms);
      reached = ReachOverIpv6(topology.wan());
    }
    ASSERT_EQ(reached, only_4001) << "after " << samples << " samples\n" << topology.LanErrors();
    ++samples;
    std::this_thread::sleep_for(500ms);
  }

  auto begin = Clock::now();
  ASSERT_EQ(::kill(lan.pid, SIGTERM), 0);
  EXPECT_EQ(lan.Stop(15s), 0) << topology.LanErrors();
  EXPECT_LT(Clock::now() - begin, timing.shutdown_budget + 2s);
  // The device still listens (from the LAN side), so a refusal from the WAN is the router's.
  EXPECT_TRUE(testing::Eventually([&] { return ReachOverIpv6(topology.wan()) == closed; }, 10s))
      << ReachOverIpv6(topology.wan())[0];
  EXPECT_EQ(ReachOverIpv6(topology.rtr())[0], "4001 connected");
  EXPECT_TRUE(ReadLeases(topology.leases()).empty()) << testing::ReadFile(topology.leases());
  // One line when the pinhole opened, none while it held (no loss, no refusal).
  std::string err = topology.LanErrors();
  const std::string opened = std::string("port keeper: IPv6 TCP 4001 to ") + kLanAddress6 + " opened\n";
  EXPECT_NE(err.find(opened), std::string::npos) << err;
  EXPECT_EQ(err.find("IPv6 TCP 4001", err.find(opened) + opened.size()), std::string::npos) << err;
  EXPECT_EQ(err.find("not renewed"), std::string::npos) << err;
}

TEST(RealRouter, PcpPinholeLetsTheSwarmPortInOverIpv6WhileTheAgentRuns) {
  PinholeLetsTheSwarmPortInOverIpv6WhileTheAgentRuns(Protocol::kPcp, "PCP 203.0.113.1");
}

TEST(RealRouter, UpnpPinholeLetsTheSwarmPortInOverIpv6WhileTheAgentRuns) {
  PinholeLetsTheSwarmPortInOverIpv6WhileTheAgentRuns(Protocol::kUpnp,
                                                     "UPnP http://203.0.113.1:2869/ctl/IPConn");
}

TEST(RealRouter, UpnpFoundBySsdpMapsAndRemovesTheThreePorts) {
  RunAgainstRealRouter(Protocol::kUpnp);
}

TEST(RealRouter, UpnpMappingsOutliveTheirLeaseUntilSigterm) {
  KeepOnRealRouter(Protocol::kUpnp);
}

TEST(RealRouter, NatpmpMappingsOutliveTheirLeaseUntilSigterm) {
  KeepOnRealRouter(Protocol::kNatpmp);
}

TEST(RealRouter, NatpmpTowardsTheDefaultRouteMapsAndRemovesTheThreePorts) {
  RunAgainstRealRouter(Protocol::kNatpmp);
}

TEST(RealRouter, PcpTowardsTheDefaultRouteMapsAndRemovesTheThreePorts) {
  RunAgainstRealRouter(Protocol::kPcp);
}

TEST(RealRouter, PcpMappingsOutliveTheirLeaseUntilSigterm) {
  KeepOnRealRouter(Protocol::kPcp);
}

}  // namespace
}  // namespace monitor
