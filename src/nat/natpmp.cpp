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

#include "nat/backend.h"
#include "nat/parse.h"
#include "platform/context.h"
#include "platform/text.h"

namespace monitor::nat::detail {
namespace {

using platform::LimitText;
using platform::Lower;
using std::chrono::milliseconds;

constexpr std::uint16_t kNatpmpPort = 5351;
constexpr milliseconds kFirstRetry{250};

std::string Text(int code) {
  const char* text = strnatpmperr(code);
  return "NAT-PMP: " + std::string(text != nullptr ? text : "error " + std::to_string(code));
}

std::string Silent(milliseconds limit) {
  return "NAT-PMP: no answer within " + LimitText(limit);
}

// The router's result codes as libnatpmp names them.
int ResultError(int result) {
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

// value: the router's answer to the request.
struct Exchanged {
  parse::NatpmpAnswer answer{};
  Answer failure{};  // ok(): answered
};

Exchanged Fail(Fault fault, std::string text, int code = 0) {
  return {{}, Answer::Failed(fault, std::move(text), code)};
}

// Sends request until an answer to it (opcode, and internal port for a mapping) comes back.
Exchanged Exchange(std::uint32_t gateway, const std::uint8_t* request, std::size_t size, int opcode,
                   std::uint16_t internal_port, const Bound& bound) {
  const auto end = bound.End();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Fault::kLocal, Text(NATPMP_ERR_SOCKETERROR));
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kNatpmpPort);
  peer.sin_addr.s_addr = gateway;
  Exchanged out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return Fail(Fault::kRefused, Text(NATPMP_ERR_CONNECTERR));
  }
  auto next_send = Clock::now();
  milliseconds retry = kFirstRetry;
  std::array<std::uint8_t, 64> buffer{};
  for (;;) {
    if (bound.Cancelled()) {
      out = Fail(Fault::kCancelled, "NAT-PMP: cancelled");
      break;
    }
    auto now = Clock::now();
    if (now >= end) {
      out = Fail(Fault::kTimeout, Silent(bound.limit));
      break;
    }
    if (now >= next_send) {
      if (::send(fd, request, size, 0) < 0 && errno != ECONNREFUSED) {
        out = Fail(Fault::kRefused, Text(NATPMP_ERR_SENDERR));
        break;
      }
      next_send = now + retry;
      retry *= 2;
    }
    auto wait =
        std::min({std::chrono::duration_cast<milliseconds>(std::min(end, next_send) - now) + milliseconds(1),
                  platform::kCancelPoll});
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == ECONNREFUSED) {
        out = Fail(Fault::kRefused, Text(NATPMP_ERR_NOGATEWAYSUPPORT));
        break;
      }
      if (errno == EAGAIN || errno == EINTR) continue;
      out = Fail(Fault::kRefused, Text(NATPMP_ERR_RECVFROM));
      break;
    }
    auto answer = parse::ParseNatpmpAnswer(buffer.data(), static_cast<std::size_t>(n));
    // Anything else (a stray or late packet) is not the answer to this request.
    if (!answer || answer->opcode != opcode) continue;
    if (answer->result != 0) {
      out = Fail(Fault::kRouterError, Text(ResultError(answer->result)), answer->result);
      break;
    }
    if (opcode != 0 && answer->internal_port != internal_port) continue;
    out = {*answer, {}};
    break;
  }
  ::close(fd);
  return out;
}

// The gateway to ask: the one named, else the default route's. 0.0.0.0 names none.
Exchanged GatewayAddress(const std::string& gateway, std::uint32_t* address) {
  if (!gateway.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, gateway.c_str(), &parsed) != 1)
      return Fail(Fault::kLocal, "NAT-PMP: gateway setting is not an IPv4 address");
    *address = parsed.s_addr;
    return {};
  }
  // libnatpmp reads the default route; its socket sends nothing and is closed at once.
  natpmp_t handle{};
  int r = initnatpmp(&handle, 0, 0);
  if (r < 0) return Fail(Fault::kLocal, Text(r));
  *address = handle.gateway;
  closenatpmp(&handle);
  return {};
}

std::string AddressText(std::uint32_t gateway) {
  in_addr address{};
  address.s_addr = gateway;
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &address, text.data(), text.size());
  return text.data();
}

Answer ExternalAddressOf(std::uint32_t gateway, const Bound& bound) {
  auto request = parse::NatpmpAddressRequest();
  Exchanged got = Exchange(gateway, request.data(), request.size(), 0, 0, bound);
  if (!got.failure.ok()) return got.failure;
  std::string text = AddressText(got.answer.address);
  if (auto checked = CheckAddress(text); !checked.ok())
    return Answer::Failed(Fault::kMalformed, *checked.error);
  return {{.text = text, .epoch = got.answer.epoch}};
}

// A lease of 0 with external port 0 removes the mapping.
Answer MapOn(std::uint32_t gateway, const std::string& protocol, std::uint16_t internal_port,
             std::uint16_t external_port, std::chrono::seconds lease, const Bound& bound) {
  const std::string lower = Lower(protocol);
  int proto = lower == "tcp" ? NATPMP_PROTOCOL_TCP : lower == "udp" ? NATPMP_PROTOCOL_UDP : 0;
  if (proto == 0) return Answer::Failed(Fault::kUnsupported, "NAT-PMP: no such protocol");
  auto lifetime = static_cast<std::uint32_t>(std::clamp<std::int64_t>(lease.count(), 0, UINT32_MAX));
  auto request = parse::NatpmpMapRequest(proto, internal_port, external_port, lifetime);
  Exchanged got = Exchange(gateway, request.data(), request.size(), proto, internal_port, bound);
  if (!got.failure.ok()) return got.failure;
  std::int64_t port = got.answer.external_port;
  return {
      {.text = std::to_string(port), .port = port, .lease = got.answer.lifetime, .epoch = got.answer.epoch}};
}

class Natpmp final : public Backend {
 public:
  Natpmp(std::uint32_t gateway, milliseconds request) : gateway_(gateway), request_(request) {}

  Answer ExternalAddress(const Bound& bound) override { return ExternalAddressOf(gateway_, bound); }
  // The router is asked for the external port granted before (else the internal one); it may
  // grant another.
  Answer Map(const Request& request, std::uint16_t remembered, const Bound& bound,
             const AddHooks& hooks) override {
    const std::uint16_t asked = remembered != 0 ? remembered : request.internal_port;
    if (hooks.before && !hooks.before(asked))
      return Answer::Failed(Fault::kStopped, "NAT-PMP: refused at shutdown");
    Answer answer = MapOn(gateway_, request.protocol, request.internal_port, asked, request.lease, bound);
    if (hooks.after) hooks.after(asked, answer.ok() || answer.Unknown());
    return answer;
  }
  Answer Renew(const Request& request, std::uint16_t external_port, const Bound& bound) override {
    return MapOn(gateway_, request.protocol, request.internal_port, external_port, request.lease, bound);
  }
  Answer Unmap(const std::string& protocol, std::uint16_t internal_port, std::uint16_t,
               const Bound& bound) override {
    return MapOn(gateway_, protocol, internal_port, 0, std::chrono::seconds(0), bound);
  }
  std::string Describe() const override { return "NAT-PMP " + AddressText(gateway_); }
  // A NAT-PMP mapping is named by its internal port.
  std::uint16_t RouterKey(std::uint16_t internal_port, std::uint16_t) const override { return internal_port; }
  milliseconds Limit() const override { return request_; }

 private:
  const std::uint32_t gateway_;  // IPv4, network byte order
  const milliseconds request_;
};

}  // namespace

Answer NatpmpExternalAddress(std::uint32_t gateway, const Bound& bound) {
  return ExternalAddressOf(gateway, bound);
}

Found FindNatpmp(const Search& search) {
  Found out;
  std::uint32_t address = 0;
  if (Exchanged named = GatewayAddress(search.options.natpmp_gateway, &address); !named.failure.ok()) {
    out.error = named.failure.error;
    return out;
  }
  Answer answer = ExternalAddressOf(
      address, Bound{std::min(search.budget, search.options.natpmp_request), search.context});
  if (!answer.ok()) {
    out.error = answer.error;
  } else if (address != 0) {  // 0.0.0.0 names no gateway (a default route without one)
    auto backend = std::make_unique<Natpmp>(address, search.options.natpmp_request);
    // A NAT-PMP gateway has no state to tell: one that answers counts as connected.
    Standing standing{AddressText(address), true, answer.value.text, kRankNatpmp, backend->Describe()};
    out.gateways.push_back({std::move(backend), std::move(standing)});
  }
  return out;
}

}  // namespace monitor::nat::detail
