// What a gateway handle holds right now, for the agent's status file: read whole under the
// handle's lock, no exchange with the router.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace monitor::nat {

class Gateway;

struct HeldMapping {
  std::string protocol{};  // lower case
  std::uint16_t internal = 0;
  std::uint16_t external = 0;
  std::chrono::seconds lease{0};  // 0: permanent
  // The grant or renewal last answered; the renewal failure since then, if any.
  std::chrono::steady_clock::time_point granted{};
  std::optional<std::string> failure{};
  bool operator==(const HeldMapping&) const = default;
};

struct HeldPinhole {
  bool offered = false;                 // the gateway takes IPv6 pinholes
  std::optional<std::string> client{};  // the address it stands open to
  std::chrono::seconds lease{0};
  std::chrono::steady_clock::time_point granted{};
  std::optional<std::string> failure{};  // "lost: ..." or "refused: ...", since it last stood
  bool operator==(const HeldPinhole&) const = default;
};

struct Snapshot {
  std::string gateway{};                  // Describe
  std::optional<std::string> external{};  // the external address last read
  std::vector<HeldMapping> mappings{};    // by protocol and internal port
  HeldPinhole pinhole{};
  bool closed = false;  // the shutdown has begun
  bool operator==(const Snapshot&) const = default;
};

Snapshot TakeSnapshot(Gateway& gateway);

}  // namespace monitor::nat
