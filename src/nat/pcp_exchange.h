// What the PCP mappings (pcp.cpp) and the PCP IPv6 firewall (pcp_pinholes.cpp) share: one
// request and its answer on port 5351's transport, and the nonces that name what is asked for.
// Not for use outside the two.
#pragma once

#include <cstdint>
#include <span>

#include "nat/backend.h"
#include "nat/pcp_codec.h"
#include "nat/port_control_transport.h"

namespace monitor::nat::detail::pcp {

// A socket connected to the gateway's PCP port and this device's address towards it (IPv4, or
// IPv6 for a pinhole).
struct Socket {
  PortControlSocket udp;
  parse::PcpAddress self{};
};

// value: the answer to request, which is whatever answers map (or, map none, any answer to
// the opcode sent); a refusal of our version counts as an answer.
struct Exchanged {
  parse::PcpAnswer answer{};
  Answer failure{};  // ok(): answered
};

Exchanged Ask(const Socket& socket, std::span<const std::uint8_t> request, const parse::PcpMap* map,
              const Bound& bound);

// A new nonce: one per mapping or pinhole, for its whole life.
parse::PcpNonce NewNonce();

}  // namespace monitor::nat::detail::pcp
