/*
 * Writes PCP requests into fixed-size byte arrays and reads a router's answer back into a struct,
 * with multi-byte numbers in network byte order. Both request builders zero their array and share
 * one header writer, so the reserved bytes they skip go out as zero. An answer goes through
 * ParsePcpAnswer, which checks lengths before it reads a field; PcpAnswers then ties it to the
 * mapping asked for, and PcpVerdictOf and PcpResultName explain its result code. Apart from one
 * constant prefix, no state outlives a call.
 */
#include "nat/pcp_codec.h"

#include <arpa/inet.h>

#include <cstring>
#include <iterator>

namespace monitor::nat::parse {
namespace {

constexpr std::size_t kPcpMaxSize = 1100;  // RFC 6887: no PCP message is longer
constexpr std::uint8_t kAnswerBit = 0x80;
constexpr std::uint8_t kUnsupportedVersion = 1;

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
// The bytes are widened before the shift: as a plain int, a first byte of 0x80 or more shifted by
// 24 would reach the sign bit.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}

// Fills 24 bytes, 8 and then the 16 of the address. Bytes 2 and 3 are left alone, so p must point
// into a zeroed buffer.
void PutHeader(std::uint8_t* p, std::uint8_t opcode, std::uint32_t lifetime, const PcpAddress& client) {
  p[0] = kPcpVersion;
  p[1] = opcode;
  Put32(p + 4, lifetime);
  std::memcpy(p + 8, client.data(), client.size());
}

}  // namespace

PcpAddress PcpMappedIpv4(std::uint32_t ipv4) {
  PcpAddress out{};
  out[10] = 0xff;
  out[11] = 0xff;
  // Copied as it lies in memory, since ipv4 is already in network byte order; Put32 would swap it
  // on a little-endian host.
  std::memcpy(out.data() + 12, &ipv4, 4);
  return out;
}

std::optional<std::uint32_t> PcpIpv4Of(const PcpAddress& address) {
  static const PcpAddress kPrefix = PcpMappedIpv4(0);
  // All twelve prefix bytes must match, so the plain IPv6 address :: is not taken for IPv4
  // 0.0.0.0.
  if (std::memcmp(address.data(), kPrefix.data(), 12) != 0) return std::nullopt;
  std::uint32_t out = 0;
  std::memcpy(&out, address.data() + 12, 4);
  return out;
}

std::string PcpAddressText(const PcpAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (auto v4 = PcpIpv4Of(address)) {
    in_addr a{};
    a.s_addr = *v4;
    inet_ntop(AF_INET, &a, text.data(), text.size());
  } else {
    inet_ntop(AF_INET6, address.data(), text.data(), text.size());
  }
  return text.data();
}

std::array<std::uint8_t, kPcpMapSize> PcpMapRequest(const PcpMap& map) {
  std::array<std::uint8_t, kPcpMapSize> out{};
  PutHeader(out.data(), kPcpOpMap, map.lifetime, map.client);
  // Offsets from here are relative to the opcode data: nonce 0-11, protocol 12, reserved 13-15,
  // ports 16 and 18, address 20-35. With the header that makes 24 + 36 = 60 bytes.
  std::uint8_t* data = out.data() + kPcpHeaderSize;
  std::memcpy(data, map.nonce.data(), map.nonce.size());
  data[12] = map.protocol;
  Put16(data + 16, map.internal_port);
  Put16(data + 18, map.suggested_port);
  std::memcpy(data + 20, map.suggested_address.data(), map.suggested_address.size());
  return out;
}

std::array<std::uint8_t, kPcpHeaderSize> PcpAnnounceRequest(const PcpAddress& client) {
  std::array<std::uint8_t, kPcpHeaderSize> out{};
  PutHeader(out.data(), kPcpOpAnnounce, 0, client);
  return out;
}

std::optional<PcpAnswer> ParsePcpAnswer(const std::uint8_t* data, std::size_t size) {
  // Eight bytes are what the version 0 branch reads; the longer PCP header gets its own check
  // after that branch.
  if (data == nullptr || size < 8 || size > kPcpMaxSize) return std::nullopt;
  PcpAnswer out;
  out.version = data[0];
  if ((data[1] & kAnswerBit) == 0) return std::nullopt;
  // A MAP answer carries 0x81 here, which gives opcode 1.
  out.opcode = data[1] & 0x7f;
  if (out.version == 0) {
    // A NAT-PMP server: its 16-bit result stands where PCP has a reserved byte and the result.
    if (Get16(data + 2) != kUnsupportedVersion) return std::nullopt;
    out.result = kUnsupportedVersion;
    out.epoch = Get32(data + 4);
    return out;
  }
  if (size < kPcpHeaderSize || size % 4 != 0) return std::nullopt;
  out.result = data[3];
  out.lifetime = Get32(data + 4);
  out.epoch = Get32(data + 8);
  // A server of another version says only which one it speaks.
  if (out.version != kPcpVersion)
    return out.result == kUnsupportedVersion ? std::optional(out) : std::nullopt;
  if (out.opcode != kPcpOpMap) return out;
  // An error answer may stop after the header; a granted mapping has all its fields.
  if (size < kPcpMapSize) return out.result != 0 ? std::optional(out) : std::nullopt;
  const std::uint8_t* map = data + kPcpHeaderSize;
  std::memcpy(out.nonce.data(), map, out.nonce.size());
  out.protocol = map[12];
  out.internal_port = Get16(map + 16);
  out.external_port = Get16(map + 18);
  std::memcpy(out.external_address.data(), map + 20, out.external_address.size());
  return out;
}

// The result is not looked at, so a matching refusal is true as well. External port and address
// are left out because the router may grant others than those suggested.
bool PcpAnswers(const PcpAnswer& answer, const PcpMap& map) {
  return answer.version == kPcpVersion && answer.opcode == kPcpOpMap && answer.nonce == map.nonce &&
         answer.protocol == map.protocol && answer.internal_port == map.internal_port;
}

PcpVerdict PcpVerdictOf(std::uint8_t result) {
  switch (result) {
    case 0:
      return PcpVerdict::kSuccess;
    case 1:
      return PcpVerdict::kUnsupportedVersion;
    case 2:
      return PcpVerdict::kNotAuthorized;
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 12:
      return PcpVerdict::kRequestRefused;
    case 7:
    case 8:
    case 10:
    case 11:
    case 13:
      return PcpVerdict::kNoResources;
    default:
      return PcpVerdict::kUnknown;
  }
}

std::string PcpResultName(std::uint8_t result) {
  static const char* const kNames[] = {
      "SUCCESS",          "UNSUPP_VERSION",        "NOT_AUTHORIZED",   "MALFORMED_REQUEST",
      "UNSUPP_OPCODE",    "UNSUPP_OPTION",         "MALFORMED_OPTION", "NETWORK_FAILURE",
      "NO_RESOURCES",     "UNSUPP_PROTOCOL",       "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
      "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  // The table is indexed by the code itself, so its order matters: 13 is the last name, and 14
  // gives "result 14".
  if (result < std::size(kNames)) return kNames[result];
  return "result " + std::to_string(result);
}

}  // namespace monitor::nat::parse
