// Port Control Protocol (RFC 6887) packets, written and read without any I/O: MAP and
// ANNOUNCE requests, the router's answers, and what a result code means to the client.
// Pure functions over bytes, for any input; nothing here depends on the rest of the layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace monitor::nat::parse {

inline constexpr std::uint8_t kPcpVersion = 2;
inline constexpr std::uint8_t kPcpOpAnnounce = 0;
inline constexpr std::uint8_t kPcpOpMap = 1;
inline constexpr std::uint8_t kPcpProtocolTcp = 6;
inline constexpr std::uint8_t kPcpProtocolUdp = 17;
inline constexpr std::size_t kPcpHeaderSize = 24;
inline constexpr std::size_t kPcpMapSize = 60;  // header and MAP opcode data, no options

using PcpNonce = std::array<std::uint8_t, 12>;
using PcpAddress = std::array<std::uint8_t, 16>;  // IPv6, or IPv4 written ::ffff:a.b.c.d

// ipv4 in network byte order; 0 gives ::ffff:0.0.0.0, the "no address" of a suggestion.
PcpAddress PcpMappedIpv4(std::uint32_t ipv4);
// The IPv4 address (network byte order) of an IPv4-mapped one; none for any other.
std::optional<std::uint32_t> PcpIpv4Of(const PcpAddress& address);
// Dotted IPv4 for a mapped address, the usual IPv6 text otherwise.
std::string PcpAddressText(const PcpAddress& address);

struct PcpMap {
  PcpNonce nonce{};  // chosen once per mapping, sent again in its renewals and its deletion
  std::uint8_t protocol = kPcpProtocolTcp;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_port = 0;  // 0: none
  PcpAddress suggested_address = PcpMappedIpv4(0);
  std::uint32_t lifetime = 0;  // seconds; 0 deletes the mapping
  PcpAddress client{};         // the sender's own address as the router sees it
};
std::array<std::uint8_t, kPcpMapSize> PcpMapRequest(const PcpMap& map);
std::array<std::uint8_t, kPcpHeaderSize> PcpAnnounceRequest(const PcpAddress& client);

struct PcpAnswer {
  std::uint8_t version = 0;    // 2; 0 when a NAT-PMP server refused our version
  std::uint8_t opcode = 0;     // of the request answered, without the answer bit
  std::uint8_t result = 0;     // 0 SUCCESS, else the router's result code
  std::uint32_t lifetime = 0;  // granted, or how long an error holds
  std::uint32_t epoch = 0;
  // MAP answers only.
  PcpNonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  PcpAddress external_address{};
};
// None for what is no answer: a request, too short or too long for its opcode, a length
// that is no multiple of 4, another version. A NAT-PMP server's UNSUPP_VERSION answer (version
// 0, result 1) is read as one with version 0.
std::optional<PcpAnswer> ParsePcpAnswer(const std::uint8_t* data, std::size_t size);

// True when answer answers map: a MAP answer with the same nonce, protocol and internal port.
bool PcpAnswers(const PcpAnswer& answer, const PcpMap& map);

// What a result code means to the client.
enum class PcpVerdict {
  kSuccess,
  kUnsupportedVersion,  // 1: the router speaks another version (use NAT-PMP, or nothing)
  kNotAuthorized,       // 2: refused by policy, or a nonce that is not the mapping's
  kRequestRefused,      // 3-6, 9, 12: the router cannot take this request as it is
  kNoResources,         // 7, 8, 10, 11, 13: for now; the answer's lifetime says how long
  kUnknown,             // any other code
};
PcpVerdict PcpVerdictOf(std::uint8_t result);
// "SUCCESS", "NOT_AUTHORIZED", ...; "result N" for a code RFC 6887 does not name.
std::string PcpResultName(std::uint8_t result);

}  // namespace monitor::nat::parse
