// The processes the real-router test starts inside its namespaces (under `ip netns exec`):
//   real_router_helper stun [ADDRESS]  a STUN responder on the WAN side (answering ADDRESS, a
//                                 carrier-grade NAT's, in place of the sender's)
//   real_router_helper lan    the agent's NAT calls on the LAN side
//   real_router_helper lan-kept  short leases kept by the NAT layer alone until SIGTERM
//   real_router_helper lan-passes  a pass's router calls each time the test writes "pass"
//   real_router_helper lan-search  the search and the address read until SIGTERM cuts them
//   real_router_helper pinhole-by-hand  the device's IPv6 ports listening, a PCP pinhole for
//                                 4001 opened and closed on the test's orders with the codec alone,
//                                 then with the NAT layer's PCP firewall
//   real_router_helper lan-pinhole-kept  the three mappings and the swarm port's IPv6 pinhole,
//                                 with short leases, kept by the NAT layer until SIGTERM
//   real_router_helper listen   the device's three ports listening on its global IPv6 address
//                                 until the standard input ends
//   real_router_helper connect ADDRESS PORT  one TCP connection's outcome, as one word
// A program of its own, so the test binary registers only real tests.
#include "helpers/real_router_helper.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "nat/backend.h"
#include "nat/ipv6_address.h"
#include "nat/nat.h"
#include "nat/pcp_codec.h"
#include "nat/pinhole_codec.h"
#include "platform/background.h"
#include "platform/log.h"
#include "state/options.h"
#include "state/settings.h"
#include "state/state.h"

namespace monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace real_router;
namespace parse = nat::parse;

// Minimal STUN Binding responder (RFC 5389 XOR-MAPPED-ADDRESS): every request answered from
// the same socket, which is what miniupnpd's NAT-type check wants before it forwards.
void Say(const std::string& line) {
  platform::log::Out(kSay + line + "\n");
}

// The search as the agent makes it with nothing configured; none (and its line said) when no
// gateway answered.
std::shared_ptr<nat::Gateway> FindGateway() {
  settings.igd_url.clear();
  settings.natpmp_gateway.clear();
  timing.nat_discovery = 5s;
  auto found = nat::DiscoverGateway(NatOptions());
  if (!found.value) Say("gateway error " + found.error.value_or(""));
  return found.value;
}

int Stun(const char* mapped) {
  in_addr answered{};
  if (mapped != nullptr && inet_pton(AF_INET, mapped, &answered) != 1) return 2;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 1;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(3478);
  inet_pton(AF_INET, kStunAddress, &self.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    platform::log::Out(std::string("stun: bind: ") + std::strerror(errno) + "\n");
    return 1;
  }
  platform::log::Out("stun: listening\n");
  const auto end = Clock::now() + 120s;  // outlives no test
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    std::array<unsigned char, 2048> in{};
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
    std::array<unsigned char, 32> out{};
    out[0] = 0x01, out[1] = 0x01, out[2] = 0x00, out[3] = 12;
    std::memcpy(&out[4], &in[4], 16);  // cookie and transaction id
    std::uint16_t xport = ntohs(peer.sin_port) ^ 0x2112;
    std::uint32_t xip = ntohl(mapped != nullptr ? answered.s_addr : peer.sin_addr.s_addr) ^ 0x2112A442u;
    unsigned char attr[12] = {0x00,
                              0x20,
                              0x00,
                              0x08,
                              0x00,
                              0x01,
                              static_cast<unsigned char>(xport >> 8),
                              static_cast<unsigned char>(xport),
                              static_cast<unsigned char>(xip >> 24),
                              static_cast<unsigned char>(xip >> 16),
                              static_cast<unsigned char>(xip >> 8),
                              static_cast<unsigned char>(xip)};
    std::memcpy(&out[20], attr, sizeof attr);
    ::sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
  return 0;
}

// The device's three ports listening on its IPv6 address, every connection taken and closed
// (an unread backlog would drop SYNs once full) on a thread of their own until the process
// ends.
void ListenOnDevicePorts(const nat::Ipv6Bytes& address);

// The agent's side: discovery, address, the three mappings, then (when told on the standard
// input) their removal. Every outcome is one "lan: " line on the standard output.
int Lan() {
  auto say = Say;
  // Something to connect to through the forwarding of 4001.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(4001);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(listener, 8) != 0)
    say("listener failed");

  auto found = FindGateway();
  if (!found) return 0;
  auto& gateway = *found;
  say("gateway " + nat::Describe(gateway));
  auto address = nat::GetExternalAddress(gateway);
  say("address " + (address.error ? "error " + *address.error : address.value));
  for (std::uint16_t port : {4001, 5001, 2222}) {
    auto mapped = nat::AddPortMapping(gateway, "tcp", port, kSerial, 30s);
    say("mapped " + std::to_string(port) + " " +
        (mapped.error ? "error " + *mapped.error : std::to_string(mapped.value)));
  }
  say("ready");
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (::poll(&in, 1, 30000) <= 0) {
    say("no order");
    return 0;
  }
  for (std::uint16_t port : {2222, 4001, 5001, 8080}) {
    auto error = nat::DeletePortMapping(gateway, "tcp", port).error;
    say("deleted " + std::to_string(port) + " " + (error ? "error " + *error : "ok"));
  }
  say("done");
  // The listener stays until the test has checked that nothing is forwarded any more.
  char order[64];
  if (::read(STDIN_FILENO, order, sizeof order) > 0 && ::poll(&in, 1, 30000) > 0) {
  }
  return 0;
}

// The agent's side with short leases and then nothing for as long as the test likes (a pass
// that runs past the lease): the keeper alone must hold the mappings. It ends as the agent
// does, by its signal task on SIGTERM.
int LanKept() {
  sigset_t registered = platform::RegisteredSignals();
  pthread_sigmask(SIG_BLOCK, &registered, nullptr);  // before any thread, as the agent does
  auto say = Say;
  auto found = FindGateway();
  if (!found) return 0;
  say("gateway " + nat::Describe(*found));
  Nats.Set(found);
  for (std::uint16_t port : {4001, 5001, 2222}) {
    auto mapped = nat::AddPortMapping(*found, "tcp", port, kSerial, kShortLease);
    say("mapped " + std::to_string(port) + " " +
        (mapped.error ? "error " + *mapped.error : std::to_string(mapped.value)));
  }
  say("ready");
  agent::WatchSignals();  // ends the process
  return 1;
}

// The device on both sides with the agent's NAT layer (its ports listen in a process of their
// own, which outlives it, as the IPFS daemon outlives the agent): the three mappings and the swarm port's
// pinhole asked for with short leases (kShortLease, kPinholeLease) as a pass does, then kept by the gateway's
// keeper alone until SIGTERM ends the process as the agent's signal task does (the shutdown closes the
// pinhole).
int LanPinholeKept() {
  sigset_t registered = platform::RegisteredSignals();
  pthread_sigmask(SIG_BLOCK, &registered, nullptr);  // before any thread, as the agent does
  auto chosen = nat::ChooseGlobalIpv6(nat::ReadIfInet6(settings.ipv6_address_list.c_str()));
  if (!chosen) {
    Say("no global address");
    return 0;
  }
  auto found = FindGateway();
  if (!found) return 0;
  Say("gateway " + nat::Describe(*found));
  Nats.Set(found);
  auto address = nat::GetExternalAddress(*found);
  Say("address " + (address.error ? "error " + *address.error : address.value));
  for (std::uint16_t port : {4001, 5001, 2222}) {
    auto mapped = nat::AddPortMapping(*found, "tcp", port, kSerial, kShortLease);
    Say("mapped " + std::to_string(port) + " " +
        (mapped.error ? "error " + *mapped.error : std::to_string(mapped.value)));
  }
  nat::KeepPinhole(*found, settings.ipv6_address_list, kPinholeLease);
  Say("ready");
  agent::WatchSignals();  // ends the process
  return 1;
}

// The search and the address read as the agent's cycle makes them, on a thread of their own,
// while SIGTERM (whenever it comes) ends the process as the agent's signal task does.
int LanSearch() {
  sigset_t registered = platform::RegisteredSignals();
  pthread_sigmask(SIG_BLOCK, &registered, nullptr);  // before any thread, as the agent does
  Say("searching");
  platform::Go([] {
    auto found = FindGateway();
    if (!found) return;
    Nats.Set(found);
    auto address = nat::GetExternalAddress(*found);
    Say("address " + (address.error ? "error " + *address.error : address.value));
  });
  agent::WatchSignals();  // ends the process
  return 1;
}

// A pass as the agent makes it, each time the test asks: two calls (the cycle's, then the
// status update task's) of the external address and the three mappings, each call ending at
// its first failure. One line per pass: "pass ok <gateway>" or "pass failed <gateway>: <why>".
int LanPasses() {
  auto say = Say;
  auto found = FindGateway();
  if (!found) return 0;
  auto& gateway = *found;
  say("gateway " + nat::Describe(gateway));
  auto call = [&]() -> std::optional<std::string> {
    if (auto address = nat::GetExternalAddress(gateway); address.error) return address.error;
    for (std::uint16_t port : {4001, 5001, 2222})
      if (auto mapped = nat::AddPortMapping(gateway, "tcp", port, kSerial, 30s); mapped.error)
        return mapped.error;
    return std::nullopt;
  };
  std::string order;
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
    if (c != '\n') {
      order += c;
      continue;
    }
    if (order != "pass") break;
    order.clear();
    auto first = call();
    auto second = call();
    const std::string where = nat::Describe(gateway);
    say(second ? "pass failed " + where + ": " + *second : "pass ok " + where);
    (void)first;
  }
  return 0;
}

// The next order on the standard input (a line without its end); empty at its end or after
// the limit.
std::string Order(std::chrono::milliseconds limit) {
  std::string line;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
  return {};
}

// A listener on the device's IPv6 address only; -1 when it cannot be had.
int Listen6(const nat::Ipv6Bytes& address, std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 self{};
  self.sin6_family = AF_INET6;
  self.sin6_port = htons(port);
  std::memcpy(&self.sin6_addr, address.data(), address.size());
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || ::listen(fd, 8) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void ListenOnDevicePorts(const nat::Ipv6Bytes& address) {
  std::vector<pollfd> fds;
  for (std::uint16_t port : {4001, 5001, 2222}) {
    int fd = Listen6(address, port);
    if (fd < 0) Say("listener failed " + std::to_string(port));
    fds.push_back({fd, POLLIN, 0});
  }
  std::thread([fds]() mutable {
    for (;;) {
      if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (auto& p : fds)
        if ((p.revents & POLLIN) != 0)
          if (int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC); c >= 0) ::close(c);
    }
  }).detach();
}

// One PCP MAP for the pinhole, from the device's address to the default route's gateway,
// sent again every 500 ms for 3 s; "granted LIFETIME", "answered RESULT" or "no answer".
std::string MapPinhole(const nat::Ipv6Bytes& device, const parse::PcpNonce& nonce, std::uint32_t lifetime) {
  auto gateway = nat::ReadDefaultIpv6Route();
  if (!gateway) return "no IPv6 default route";
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 self{}, peer{};
  self.sin6_family = peer.sin6_family = AF_INET6;
  std::memcpy(&self.sin6_addr, device.data(), device.size());
  std::memcpy(&peer.sin6_addr, gateway->gateway.data(), gateway->gateway.size());
  peer.sin6_port = htons(5351);
  peer.sin6_scope_id = if_nametoindex(gateway->interface.c_str());
  // Bound to the device's address: the client address in the request is the packet's source.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    if (fd >= 0) ::close(fd);
    return std::string("socket: ") + std::strerror(errno);
  }
  const parse::PcpMap map = parse::PcpPinholeMap(nonce, device, lifetime);
  const auto request = parse::PcpMapRequest(map);
  std::string out = "no answer";
  for (int i = 0; i < 6 && out == "no answer"; ++i) {
    ::send(fd, request.data(), request.size(), 0);
    const auto end = Clock::now() + 500ms;
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 1100> buffer{};
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      auto answer = parse::ParsePcpAnswer(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
      if (!answer || !parse::PcpAnswers(*answer, map)) continue;
      if (lifetime != 0 && parse::PcpPinholeGranted(*answer, map))
        out = "granted " + std::to_string(answer->lifetime);
      else
        out = "answered " + parse::PcpResultName(answer->result);
      break;
    }
  }
  ::close(fd);
  return out;
}

// The device on the IPv6 side, with no agent: its three ports listening on its global
// address, a pinhole for 4001 opened ("open") and closed ("close") over PCP with the codec
// alone, or with the NAT layer's PCP firewall ("find", then "backend open", "backend update",
// "backend close"), until "exit".
int PinholeByHand() {
  auto chosen = nat::ChooseGlobalIpv6(nat::ReadIfInet6());
  if (!chosen) {
    Say("no global address");
    return 0;
  }
  Say("address " + nat::Ipv6Text(chosen->address));
  ListenOnDevicePorts(chosen->address);
  const parse::PcpNonce nonce = {7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
  // The NAT layer's PCP firewall at the default route's gateway, each call on its own.
  std::unique_ptr<nat::detail::PinholeBackend> firewall;
  nat::detail::Pinhole held;
  auto outcome = [&](const nat::detail::PinholeAnswer& answer) {
    if (!answer.ok()) return "error " + *answer.error;
    held = answer.value;
    return "ok " + std::to_string(answer.value.lease.count());
  };
  const nat::detail::Bound bound{2s};
  Say("ready");
  for (std::string order; !(order = Order(60s)).empty() && order != "exit";) {
    if (order == "open") Say("open " + MapPinhole(chosen->address, nonce, 120));
    if (order == "close") Say("close " + MapPinhole(chosen->address, nonce, 0));
    if (order == "find") {
      auto gateway = nat::detail::DefaultPcp6Gateway(settings.ipv6_route_list);
      if (gateway) firewall = nat::detail::FindPcpPinholes(*gateway, 2s, bound);
      Say("found " + (firewall ? firewall->Describe() : std::string("none")));
    }
    if (!firewall) continue;
    if (order == "backend open") Say("backend open " + outcome(firewall->Open(chosen->address, 120s, bound)));
    if (order == "backend update") Say("backend update " + outcome(firewall->Update(held, 300s, bound)));
    if (order == "backend close") Say("backend close " + outcome(firewall->Close(held, bound)));
  }
  return 0;
}

int Listen() {
  auto chosen = nat::ChooseGlobalIpv6(nat::ReadIfInet6());
  if (!chosen) {
    Say("no global address");
    return 0;
  }
  ListenOnDevicePorts(chosen->address);
  Say("listening " + nat::Ipv6Text(chosen->address));
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) == 1) {
  }
  return 0;
}

// One TCP connection from this namespace within 3 s: "connected", "refused" (a reset: nothing
// listening, or a firewall's reset), "prohibited" (a firewall's ICMP refusal), "unreachable",
// "timeout" or "error TEXT".
int Connect(const std::string& address, const std::string& port) {
  sockaddr_storage peer{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
  const auto number = htons(static_cast<std::uint16_t>(std::stoi(port)));
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = number;
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = number;
    len = sizeof *v6;
  } else {
    platform::log::Out("error no address\n");
    return 2;
  }
  int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int error = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), len) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 3000) <= 0) {
        error = ETIMEDOUT;
      } else {
        socklen_t size = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
  }
  ::close(fd);
  const char* word = error == 0                                      ? "connected"
                     : error == ECONNREFUSED                         ? "refused"
                     : error == EACCES || error == EPERM             ? "prohibited"
                     : error == EHOSTUNREACH || error == ENETUNREACH ? "unreachable"
                     : error == ETIMEDOUT                            ? "timeout"
                                                                     : nullptr;
  platform::log::Out(word != nullptr ? std::string(word) + "\n"
                                     : "error " + std::string(std::strerror(error)) + "\n");
  return 0;
}

}  // namespace
}  // namespace monitor

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (argc >= 2 && argc <= 3 && std::string(argv[1]) == "stun")
    return monitor::Stun(argc == 3 ? argv[2] : nullptr);
  if (mode == "lan") return monitor::Lan();
  if (mode == "lan-kept") return monitor::LanKept();
  if (mode == "lan-passes") return monitor::LanPasses();
  if (mode == "lan-search") return monitor::LanSearch();
  if (mode == "pinhole-by-hand") return monitor::PinholeByHand();
  if (mode == "lan-pinhole-kept") return monitor::LanPinholeKept();
  if (mode == "listen") return monitor::Listen();
  if (argc == 4 && std::string(argv[1]) == "connect") return monitor::Connect(argv[2], argv[3]);
  monitor::platform::log::Out(
      "usage: real_router_helper stun "
      "[ADDRESS]|lan|lan-kept|lan-passes|lan-search|pinhole-by-hand|lan-pinhole-kept|connect "
      "ADDRESS "
      "ADDRESS PORT\n");
  return 2;
}
