// The two processes the real-router test starts inside its namespaces (under `ip netns exec`):
//   real_router_helper stun   a STUN responder on the WAN side
//   real_router_helper lan    the agent's NAT calls on the LAN side
//   real_router_helper lan-kept  short leases kept by the NAT layer alone until SIGTERM
//   real_router_helper lan-passes  a pass's router calls each time the test writes "pass"
// A program of its own, so the test binary registers only real tests.
#include "helpers/real_router_helper.h"

#include <arpa/inet.h>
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

#include "agent/agent.h"
#include "nat/nat.h"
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

int Stun() {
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
    std::uint32_t xip = ntohl(peer.sin_addr.s_addr) ^ 0x2112A442u;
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

}  // namespace
}  // namespace monitor

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  if (mode == "stun") return monitor::Stun();
  if (mode == "lan") return monitor::Lan();
  if (mode == "lan-kept") return monitor::LanKept();
  if (mode == "lan-passes") return monitor::LanPasses();
  monitor::platform::log::Out("usage: real_router_helper stun|lan|lan-kept|lan-passes\n");
  return 2;
}
