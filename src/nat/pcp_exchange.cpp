/*
 * Runs one PCP request to its end and draws the random nonces that tell one mapping from another.
 * Ask gives the shared transport a judge that parses each datagram and leaves the accepted answer
 * where Ask returns it.
 */
#include "nat/pcp_exchange.h"

#include <sys/random.h>

#include <cerrno>
#include <optional>
#include <string>

namespace monitor::nat::detail::pcp {
namespace {

// The router's refusal as a failure: its result code beside the text.
Answer Refusal(const parse::PcpAnswer& answer) {
  return Answer::Failed(Fault::kRouterError, "PCP: " + parse::PcpResultName(answer.result), answer.result);
}

const PortControlTexts kTexts{"PCP", "PCP: cannot send to the gateway",
                              "PCP: the gateway does not serve port " + std::to_string(kPortControlPort),
                              "PCP: cannot receive from the gateway"};

}  // namespace

Exchanged Ask(const Socket& socket, std::span<const std::uint8_t> request, const parse::PcpMap* map,
              const Bound& bound) {
  Exchanged out;
  auto judge = [&](std::span<const std::uint8_t> datagram) -> std::optional<Answer> {
    auto answer = parse::ParsePcpAnswer(datagram.data(), datagram.size());
    if (!answer) return std::nullopt;  // a stray or late packet, or garbage: not the answer
    const bool version_refused =
        parse::PcpVerdictOf(answer->result) == parse::PcpVerdict::kUnsupportedVersion;
    // A version refusal skips the match against map and so ends the exchange at once; returning
    // none for it would keep the request being resent until bound ends.
    if (!version_refused && map != nullptr && !parse::PcpAnswers(*answer, *map)) return std::nullopt;
    // Stored before the result is judged, so a refused caller still has the router's answer beside
    // the failure.
    out.answer = *answer;
    if (version_refused || answer->result != 0) return Refusal(*answer);
    return Answer{};
  };
  out.failure = PortControlExchange(socket.udp, request, kPortControlAnswerMax, judge, kTexts, bound);
  return out;
}

parse::PcpNonce NewNonce() {
  parse::PcpNonce nonce{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from got.
  while (got < nonce.size()) {
    ssize_t n = ::getrandom(nonce.data() + got, nonce.size() - got, 0);
    if (n > 0)
      got += static_cast<std::size_t>(n);
    else if (errno != EINTR)
      break;  // cannot happen on Linux >= 3.17 for 12 bytes
  }
  return nonce;
}

}  // namespace monitor::nat::detail::pcp
