// The NAT-PMP back-end: each exchange on a UDP socket of its own, connected to the gateway,
// retried on the protocol's schedule (250 ms, doubling) until its bound. libnatpmp finds the
// default route's gateway and names the failures.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "platform/nat_backends.h"
#include "platform/nat_parse.h"
#include "platform/text.h"

namespace monitor::platform::nat::detail {
namespace {

using std::chrono::milliseconds;

// NAT-PMP gateways listen for requests on this UDP port.
constexpr std::uint16_t kNatpmpPort = 5351;
constexpr milliseconds kFirstRetry{250};
// The longest single poll. A resend may be seconds away, so without this cap a cancel request
// would go unseen until the next packet or resend.
constexpr milliseconds kPollStep{20};

std::string Text(int code) {
  const char* text = strnatpmperr(code);
  return "NAT-PMP: " + std::string(text != nullptr ? text : "error " + std::to_string(code));
}

std::string Silent(milliseconds limit) {
  return "NAT-PMP: no answer within " + LimitText(limit);
}

// The router's result codes as libnatpmp names them.
int ResultError(int result) {
  // The two numberings differ, so a router's code can't go straight to strnatpmperr. A code
  // outside 1..5 still gives a text, the one for an undefined error.
  switch (result) {
    case 1:
      return NATPMP_ERR_UNSUPPORTEDVERSION;
    case 2:
      return NATPMP_ERR_NOTAUTHORIZED;
    case 3:
      return NATPMP_ERR_NETWORKFAILURE;
    case 4:
      return NATPMP_ERR_OUTOFRESOURCES;
    case 5:
      return NATPMP_ERR_UNSUPPORTEDOPCODE;
    default:
      return NATPMP_ERR_UNDEFINEDERROR;
  }
}

// value: the router's answer; unknown (with an error): no answer, the router may or may not
// have done it.
struct Reached {
  parse::NatpmpAnswer answer{};
  bool unknown = false;
};
using Exchanged = Result<Reached>;

// Sends request until an answer to it (opcode, and internal port for a mapping) comes back.
Exchanged Exchange(std::uint32_t gateway, const std::uint8_t* request, std::size_t size, int opcode,
                   std::uint16_t internal_port, const Bound& bound) {
  // Taken once, before the loop: End() counts from now, so asking again on each turn would push
  // the limit ahead forever.
  const auto end = bound.End();
  // Non-blocking, because poll can report a datagram that recv then doesn't deliver; recv must
  // come back with EAGAIN and not hang past the bound.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, Text(NATPMP_ERR_SOCKETERROR)};
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kNatpmpPort);
  // gateway is already in network byte order, unlike the port, so it is stored without conversion.
  peer.sin_addr.s_addr = gateway;
  Exchanged out;
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other senders
  // and report an ICMP port-unreachable as ECONNREFUSED, which the code below relies on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return {{}, Text(NATPMP_ERR_CONNECTERR)};
  }
  // Due at once, so the first turn of the loop sends without a delay.
  auto next_send = Clock::now();
  milliseconds retry = kFirstRetry;
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    if (bound.Cancelled()) {
      // Marked unknown because a request already sent may have been carried out even though nobody
      // waits for its answer. The same holds for the time limit below.
      out = {{.unknown = true}, "NAT-PMP: cancelled"};
      break;
    }
    auto now = Clock::now();
    if (now >= end) {
      out = {{.unknown = true}, Silent(bound.limit)};
      break;
    }
    if (now >= next_send) {
      // ECONNREFUSED here belongs to an earlier datagram, so it doesn't end the exchange; any
      // other send error does.
      if (::send(fd, request, size, 0) < 0 && errno != ECONNREFUSED) {
        out = {{}, Text(NATPMP_ERR_SENDERR)};
        break;
      }
      // Without an answer the sends fall at about 0, 250, 750, 1750 and 3750 ms, each gap twice
      // the one before.
      next_send = now + retry;
      retry *= 2;
    }
    // The cast to milliseconds rounds down, so with 0.4 ms left the wait would be 0 and the loop
    // would spin; the added millisecond prevents that.
    auto wait =
        std::min({std::chrono::duration_cast<milliseconds>(std::min(end, next_send) - now) + milliseconds(1),
                  kPollStep});
    pollfd p{fd, POLLIN, 0};
    // A timeout or a failed poll goes back to the top, where cancel, the end and the next resend
    // are checked in that order.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      // The host is there but nothing listens on the port, so waiting for the end would gain
      // nothing.
      if (errno == ECONNREFUSED) {
        out = {{}, Text(NATPMP_ERR_NOGATEWAYSUPPORT)};
        break;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      out = {{}, Text(NATPMP_ERR_RECVFROM)};
      break;
    }
    auto answer = parse::ParseNatpmpAnswer(buffer.data(), static_cast<std::size_t>(n));
    // Anything else (a stray or late packet) is not the answer to this request.
    if (!answer || answer->opcode != opcode) continue;
    // An error answer is accepted on its opcode alone; the internal port is compared only for
    // successful mappings.
    if (answer->result != 0) {
      out = {{}, Text(ResultError(answer->result))};
      break;
    }
    // Opcode 0 asks for the address and has no port to compare. A mapping answer for another
    // internal port is passed over and the wait goes on.
    if (opcode != 0 && answer->internal_port != internal_port) continue;
    out = {{*answer}, std::nullopt};
    break;
  }
  ::close(fd);
  return out;
}

}  // namespace

// Finds the gateway's address, then proves that it speaks NAT-PMP by asking for its external
// address within the same bound. The address is returned only after that succeeds.
Result<std::uint32_t> NatpmpOpen(const std::string& gateway, const Bound& bound) {
  std::uint32_t address = 0;
  if (!gateway.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, gateway.c_str(), &parsed) != 1)
      return {0, "NAT-PMP: gateway setting is not an IPv4 address"};
    address = parsed.s_addr;
  } else {
    // libnatpmp reads the default route; its socket sends nothing and is closed at once.
    natpmp_t handle{};
    // The zeros leave the choice of gateway to libnatpmp, which reads it from the routing table.
    int r = initnatpmp(&handle, 0, 0);
    if (r < 0) return {0, Text(r)};
    address = handle.gateway;
    closenatpmp(&handle);
  }
  Answer answer = NatpmpExternalAddress(address, bound);
  if (!answer.ok()) return {0, answer.error};
  return {address, std::nullopt};
}

Answer NatpmpExternalAddress(std::uint32_t gateway, const Bound& bound) {
  auto request = parse::NatpmpAddressRequest();
  Exchanged got = Exchange(gateway, request.data(), request.size(), 0, 0, bound);
  if (!got.ok()) return {{.unknown = got.value.unknown}, got.error};
  in_addr address{};
  address.s_addr = got.value.answer.address;
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &address, text.data(), text.size());
  if (auto checked = CheckAddress(text.data()); !checked.ok()) return {{}, checked.error};
  return {{.text = text.data(), .epoch = got.value.answer.epoch}, std::nullopt};
}

Answer NatpmpMap(std::uint32_t gateway, const std::string& protocol, std::uint16_t internal_port,
                 std::uint16_t external_port, std::chrono::seconds lease, const Bound& bound) {
  const std::string lower = Lower(protocol);
  // The protocol number is also the request's opcode, which is why it is handed to Exchange as the
  // one to expect. 0 stands for neither protocol.
  int proto = lower == "tcp" ? NATPMP_PROTOCOL_TCP : lower == "udp" ? NATPMP_PROTOCOL_UDP : 0;
  if (proto == 0) return {{}, "NAT-PMP: no such protocol"};
  // The wire field has 32 unsigned bits. A lease of -5 becomes 0; a bare cast would make it
  // 4294967291 seconds.
  auto lifetime = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lease.count(), 0, UINT32_MAX));
  auto request = parse::NatpmpMapRequest(proto, internal_port, external_port, lifetime);
  Exchanged got = Exchange(gateway, request.data(), request.size(), proto, internal_port, bound);
  if (!got.ok()) return {{.unknown = got.value.unknown}, got.error};
  // The router may grant another port than the one asked for, so callers must go by this value and
  // not by external_port.
  std::int64_t port = got.value.answer.external_port;
  return {{.text = std::to_string(port),
           .port = port,
           .lease = got.value.answer.lifetime,
           .epoch = got.value.answer.epoch},
          std::nullopt};
}

std::string NatpmpDescribe(std::uint32_t gateway) {
  in_addr address{};
  address.s_addr = gateway;
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &address, text.data(), text.size());
  return text.data();
}

}  // namespace monitor::platform::nat::detail
