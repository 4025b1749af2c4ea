// Port 5351's transport, NAT-PMP's and PCP's alike: one request on a UDP socket of its own,
// connected to the gateway, so that the kernel passes on only what the gateway's address and
// port send (answers from anywhere else never reach the protocol); sent, and sent again after
// 250 ms, 500 ms, 1 s, ... (doubling) until an answer to it comes or its bound ends. Which
// datagram answers the request is the protocol's to judge. Also the IPv4 gateway both ask. Not
// for use outside src/nat/.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "nat/backend.h"

namespace monitor::nat::detail {

// The first wait for an answer before the request is sent again; each later one doubles.
inline constexpr std::chrono::milliseconds kFirstResend{250};
// The longest answer read: a PCP message's most.
inline constexpr std::size_t kPortControlAnswerMax = 1100;

// A UDP socket of one exchange, closed with it.
class PortControlSocket {
 public:
  PortControlSocket() = default;
  ~PortControlSocket();
  PortControlSocket(const PortControlSocket&) = delete;
  PortControlSocket& operator=(const PortControlSocket&) = delete;

  // A non-blocking socket of family (AF_INET, AF_INET6); false when none can be had.
  bool Open(int family);
  // From now on only what peer sends reaches this socket.
  bool Connect(const sockaddr_in& peer) const;
  bool Connect(const sockaddr_in6& peer) const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// gateway (IPv4, network byte order) at port 5351.
sockaddr_in PortControlPeer(std::uint32_t gateway);

// An exchange's failures in its protocol's words.
struct PortControlTexts {
  std::string protocol;        // the head of every text: "NAT-PMP", "PCP"
  std::string cannot_send;     // the whole texts of the failures below
  std::string not_served;      // the gateway answered that nothing listens on its port
  std::string cannot_receive;  // any other failure to read
};

// What the protocol makes of one datagram from the gateway: none, it is not the answer to this
// request (a stray or late one, or garbage); else how the exchange ends.
using PortControlJudge = std::function<std::optional<Answer>(std::span<const std::uint8_t> datagram)>;

// Sends request on socket (connected) until judge takes a datagram of at most answer_max bytes
// as its answer, or bound ends (a time-out) or is cancelled.
Answer PortControlExchange(const PortControlSocket& socket, std::span<const std::uint8_t> request,
                           std::size_t answer_max, const PortControlJudge& judge,
                           const PortControlTexts& texts, const Bound& bound);

// The IPv4 gateway to ask (network byte order): the one named, else the default route's (0:
// a default route without a gateway). error, without a protocol's head: the name is no IPv4
// address, or the default route could not be read.
struct PortControlGateway {
  std::uint32_t address = 0;
  std::optional<std::string> error;
};
PortControlGateway PortControlGatewayOf(const std::string& named);

}  // namespace monitor::nat::detail
