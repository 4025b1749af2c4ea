// Network byte order for the router's UDP responders (NAT-PMP, PCP).
#pragma once

#include <cstdint>
#include <string>

namespace monitor::sim::bytes {

// Writes and reads big-endian integers a byte at a time, whatever the host's own order; the
// readers check no length, so the caller must have 2 or 4 bytes at p.
inline void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}
inline void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v >> 16));
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
}
inline std::uint16_t Get16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t Get32(const unsigned char* p) {
  return static_cast<std::uint32_t>(Get16(p)) << 16 | Get16(p + 2);
}

}  // namespace monitor::sim::bytes
