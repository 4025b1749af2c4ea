// The NAT-PMP back-end, on port 5351's transport (port_control_transport.h). libnatpmp names
// the failures.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "nat/backend.h"
#include "nat/parse.h"
#include "nat/port_control_transport.h"
#include "platform/text.h"

namespace monitor::nat::detail {
namespace {

using platform::Lower;
using std::chrono::milliseconds;

std::string Text(int code) {
  const char* text = strnatpmperr(code);
  return "NAT-PMP: " + std::string(text != nullptr ? text : "error " + std::to_string(code));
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

const PortControlTexts& Texts() {
  static const PortControlTexts texts{"NAT-PMP", Text(NATPMP_ERR_SENDERR), Text(NATPMP_ERR_NOGATEWAYSUPPORT),
                                      Text(NATPMP_ERR_RECVFROM)};
  return texts;
}

// The longest NAT-PMP answer read.
constexpr std::size_t kAnswerMax = 64;

// Sends request until an answer to it (opcode, and internal port for a mapping) comes back.
Exchanged Exchange(std::uint32_t gateway, std::span<const std::uint8_t> request, int opcode,
                   std::uint16_t internal_port, const Bound& bound) {
  PortControlSocket socket;
  if (!socket.Open(AF_INET)) return Fail(Fault::kLocal, Text(NATPMP_ERR_SOCKETERROR));
  if (!socket.Connect(PortControlPeer(gateway))) return Fail(Fault::kRefused, Text(NATPMP_ERR_CONNECTERR));
  Exchanged out;
  auto judge = [&](std::span<const std::uint8_t> datagram) -> std::optional<Answer> {
    auto answer = parse::ParseNatpmpAnswer(datagram.data(), datagram.size());
    // Anything else (a stray or late packet) is not the answer to this request.
    if (!answer || answer->opcode != opcode) return std::nullopt;
    if (answer->result != 0)
      return Answer::Failed(Fault::kRouterError, Text(ResultError(answer->result)), answer->result);
    if (opcode != 0 && answer->internal_port != internal_port) return std::nullopt;
    out.answer = *answer;
    return Answer{};
  };
  out.failure = PortControlExchange(socket, request, kAnswerMax, judge, Texts(), bound);
  return out;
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
  Exchanged got = Exchange(gateway, request, 0, 0, bound);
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
  Exchanged got = Exchange(gateway, request, proto, internal_port, bound);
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
  const PortControlGateway gateway = PortControlGatewayOf(search.options.natpmp_gateway);
  if (gateway.error) {
    out.error = "NAT-PMP: " + *gateway.error;
    return out;
  }
  const std::uint32_t address = gateway.address;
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
