/*
 * Carries one request over a connected UDP socket and finds the IPv4 gateway to send it to. The
 * caller opens and connects the socket, then PortControlExchange loops over sending, waiting and
 * reading in one thread. The loop ends on an accepted answer, a socket failure, cancellation or
 * the deadline.
 */
#include "nat/port_control_transport.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "platform/context.h"
#include "platform/text.h"

namespace monitor::nat::detail {

using std::chrono::milliseconds;

PortControlSocket::~PortControlSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool PortControlSocket::Open(int family) {
  fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  return fd_ >= 0;
}

bool PortControlSocket::Connect(const sockaddr_in& peer) const {
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool PortControlSocket::Connect(const sockaddr_in6& peer) const {
  return ::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

sockaddr_in PortControlPeer(std::uint32_t gateway) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kPortControlPort);
  // gateway is already in network byte order, so unlike the port it is not converted.
  peer.sin_addr.s_addr = gateway;
  return peer;
}

Answer PortControlExchange(const PortControlSocket& socket, std::span<const std::uint8_t> request,
                           std::size_t answer_max, const PortControlJudge& judge,
                           const PortControlTexts& texts, const Bound& bound) {
  const auto end = bound.End();
  // Due at once, so the first pass sends. With the doubling wait, the sends fall at about 0, 250,
  // 750 and 1750 ms.
  auto next_send = Clock::now();
  milliseconds resend = kFirstResend;
  std::array<std::uint8_t, kPortControlAnswerMax> buffer{};
  const std::size_t room = std::min(answer_max, buffer.size());
  for (;;) {
    if (bound.Cancelled()) return Answer::Failed(Fault::kCancelled, texts.protocol + ": cancelled");
    auto now = Clock::now();
    if (now >= end)
      return Answer::Failed(Fault::kTimeout,
                            texts.protocol + ": no answer within " + platform::LimitText(bound.limit));
    if (now >= next_send) {
      // On a connected UDP socket, send can report the ICMP refusal of an earlier datagram. That
      // does not end the exchange here; the next send is scheduled as usual.
      if (::send(socket.fd(), request.data(), request.size(), 0) < 0 && errno != ECONNREFUSED)
        return Answer::Failed(Fault::kRefused, texts.cannot_send);
      next_send = now + resend;
      resend *= 2;
    }
    // The cast drops fractions of a millisecond, so 0.4 ms left would become 0 and make poll spin;
    // the added 1 ms prevents that. kCancelPoll caps the wait so that a cancellation is noticed in
    // time.
    auto wait =
        std::min({std::chrono::duration_cast<milliseconds>(std::min(end, next_send) - now) + milliseconds(1),
                  platform::kCancelPoll});
    pollfd p{socket.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) continue;
    ssize_t n = ::recv(socket.fd(), buffer.data(), room, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ECONNREFUSED) return Answer::Failed(Fault::kRefused, texts.not_served);
      return Answer::Failed(Fault::kRefused, texts.cannot_receive);
    }
    // A datagram the judge passes over leaves next_send alone, so stray packets neither delay nor
    // hasten the resending.
    if (std::optional<Answer> ended = judge({buffer.data(), static_cast<std::size_t>(n)})) return *ended;
  }
}

PortControlGateway PortControlGatewayOf(const std::string& named) {
  PortControlGateway out;
  if (!named.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, named.c_str(), &parsed) != 1)
      out.error = "gateway setting is not an IPv4 address";
    else
      out.address = parsed.s_addr;
    return out;
  }
  // libnatpmp reads the default route; its socket sends nothing and is closed at once.
  natpmp_t handle{};
  if (int r = initnatpmp(&handle, 0, 0); r < 0) {
    const char* text = strnatpmperr(r);
    // strnatpmperr may have no text for a code, so the number stands in for it.
    out.error = text != nullptr ? text : "error " + std::to_string(r);
    return out;
  }
  out.address = handle.gateway;
  closenatpmp(&handle);
  return out;
}

}  // namespace monitor::nat::detail
