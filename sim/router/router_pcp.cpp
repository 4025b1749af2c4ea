// The router's PCP responder (RFC 6887), on the NAT-PMP port: ANNOUNCE and MAP for TCP and
// UDP over the shared table. A mapping belongs to its nonce: a renewal or deletion with
// another one is refused (NOT_AUTHORIZED), as the RFC says. Deleting what is not there is a
// success. The epoch counts the seconds since the router started.
// Over IPv6 (a socket of its own) there is no NAT: a MAP opens the IPv6 firewall for the
// sender's own address and port, a pinhole in the table the IGD v2 service keeps, with the
// same nonce and lifetime rules.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/ports.h"
#include "sim/router/bytes.h"
#include "sim/router/router.h"

namespace monitor::sim {
namespace {

constexpr std::size_t kHeader = 24;
constexpr std::size_t kMap = 60;
constexpr std::size_t kMaxSize = 1100;
constexpr std::uint32_t kMaxLifetime = 86400;
constexpr std::uint32_t kErrorLifetime = 30;  // how long an error answer says it holds

enum Result : std::uint8_t {
  kSuccess = 0,
  kUnsuppVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsuppOpcode = 4,
  kNoResources = 8,
  kUnsuppProtocol = 9,
  kAddressMismatch = 12,
};

using bytes::Get16;
using bytes::Get32;
using bytes::Put16;
using bytes::Put32;

// ::ffff:a.b.c.d for an IPv4 text, the address itself for an IPv6 one, :: for anything else.
std::string Address16(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4.s_addr, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) {
    out.fill(0);
  }
  return {reinterpret_cast<const char*>(out.data()), out.size()};
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

bool Router::StartPcp6() {
  pcp6_fd_ = BindUdp(options_.pcp6_address, *options_.pcp6_port, &pcp6_port_, &start_error_);
  if (pcp6_fd_ < 0) return false;
  pcp6_thread_ = std::thread([this] { ServeUdp(pcp6_fd_); });
  return true;
}

std::string Router::PcpAnswer(const unsigned char* data, std::size_t size, const std::string& sender) {
  // Answers and runts are dropped without a word (RFC 6887, 8.3).
  if (size < 2 || (data[1] & 0x80) != 0) return {};
  const std::uint8_t opcode = data[1] & 0x7f;
  const std::uint32_t epoch = Epoch();
  RouterRequest request;
  const bool firewall = sender.find(':') != std::string::npos;  // IPv6: no NAT, a pinhole
  request.via = firewall ? "pcp6" : "pcp";
  request.internal_client = sender;
  request.outcome = "ok";
  auto header = [&](std::uint8_t result, std::uint32_t lifetime) {
    std::string out;
    out += static_cast<char>(2);
    out += static_cast<char>(0x80 | opcode);
    out += '\0';
    out += static_cast<char>(result);
    Put32(out, lifetime);
    Put32(out, epoch);
    out.append(12, '\0');
    return out;
  };
  auto refuse = [&](std::uint8_t result) {
    request.action = "Unknown";
    request.outcome = "error " + std::to_string(result);
    Record(request);
    return header(result, kErrorLifetime);
  };

  // A NAT-PMP request reaches here only on a PCP-only router.
  if (data[0] != 2 || !options_.pcp) return refuse(kUnsuppVersion);
  if (size < kHeader || size > kMaxSize || size % 4 != 0) return refuse(kMalformedRequest);
  if (opcode == 0) {
    request.action = "Announce";
    Record(request);
    return header(kSuccess, 0);
  }
  if (opcode != 1) return refuse(kUnsuppOpcode);
  if (size < kMap) return refuse(kMalformedRequest);

  const unsigned char* map = data + kHeader;
  const std::uint8_t protocol = map[12];
  request.protocol = protocol == 6 ? "TCP" : protocol == 17 ? "UDP" : "";
  request.internal_port = Get16(map + 16);
  request.external_port = Get16(map + 18);
  request.lease = Get32(data + 4);
  request.nonce = Hex(map, 12);
  const bool unmap = request.lease == 0;
  request.action = unmap ? "Unmap" : "Map";
  std::string external;
  {
    std::lock_guard lock(mutex_);
    external = Address16(external_address_);
  }
  auto reply = [&](std::uint8_t result, std::uint32_t lifetime, std::int64_t port,
                   const std::string& address) {
    std::string out = header(result, lifetime);
    out.append(reinterpret_cast<const char*>(map), 12);
    out += static_cast<char>(protocol);
    out.append(3, '\0');
    Put16(out, static_cast<std::uint16_t>(request.internal_port));
    Put16(out, static_cast<std::uint16_t>(port));
    out += address;
    return out;
  };
  auto error = [&](std::uint8_t result) {
    request.outcome = "error " + std::to_string(result);
    return reply(result, kErrorLifetime, 0, std::string(16, '\0'));
  };

  std::string out;
  if (std::memcmp(data + 8, Address16(sender).data(), 16) != 0) {
    out = error(kAddressMismatch);
  } else if (request.protocol.empty()) {
    out = error(kUnsuppProtocol);
  } else if (request.internal_port == 0) {
    out = error(kMalformedRequest);  // all ports at once: not offered
  } else if (std::optional<Fault> fault =
                 TakeFault(request.via, unmap ? Operation::kDelete : Operation::kAdd, request.internal_port);
             fault && fault->kind == Fault::Kind::kSilence) {
    request.outcome = "silence";
  } else if (fault && fault->kind == Fault::Kind::kError) {
    out = error(static_cast<std::uint8_t>(fault->code >= 1 && fault->code <= 13 ? fault->code : 2));
  } else if (firewall) {
    const std::int64_t number = protocol;
    const std::string own = Address16(sender);
    std::lock_guard lock(mutex_);
    std::erase_if(pinholes_, [now = std::chrono::steady_clock::now()](const auto& entry) {
      return entry.second.expires <= now;
    });
    auto held = std::find_if(pinholes_.begin(), pinholes_.end(), [&](const auto& entry) {
      const RouterPinhole& p = entry.second;
      return p.via == "pcp6" && p.protocol == number && p.internal_client == sender &&
             p.internal_port == request.internal_port;
    });
    if (held != pinholes_.end() && held->second.nonce != request.nonce) {
      out = error(kNotAuthorized);
    } else if (unmap) {
      if (held != pinholes_.end()) {
        request.pinhole_id = held->first;
        pinholes_.erase(held);
      }
      out = reply(kSuccess, 0, 0, own);
    } else {
      const auto lifetime =
          std::clamp(static_cast<std::uint32_t>(request.lease), options_.pcp_min_lifetime, kMaxLifetime);
      RouterPinhole made{held != pinholes_.end() ? held->first : next_pinhole_id_++,
                         "",
                         0,
                         sender,
                         request.internal_port,
                         number,
                         lifetime,
                         std::chrono::steady_clock::now() + std::chrono::seconds(lifetime),
                         "pcp6",
                         request.nonce};
      pinholes_[made.unique_id] = made;
      request.pinhole_id = made.unique_id;
      request.given_port = request.internal_port;
      out = reply(kSuccess, lifetime, request.internal_port, own);
    }
  } else {
    std::lock_guard lock(mutex_);
    ExpireLocked();
    auto held = std::find_if(mappings_.begin(), mappings_.end(), [&](const auto& entry) {
      const RouterMapping& m = entry.second;
      return m.via == "pcp" && m.protocol == request.protocol && m.internal_client == sender &&
             m.internal_port == request.internal_port;
    });
    if (held != mappings_.end() && held->second.nonce != request.nonce) {
      out = error(kNotAuthorized);
    } else if (unmap) {
      if (held != mappings_.end()) mappings_.erase(held);
      out = reply(kSuccess, 0, 0, external);
    } else {
      std::int64_t port = held != mappings_.end() ? held->second.external_port  // a renewal keeps its port
                                                  : FreePort(request.protocol, request.external_port, sender,
                                                             request.internal_port);
      if (port == 0) {
        out = error(kNoResources);
      } else {
        const auto lifetime =
            std::clamp(static_cast<std::uint32_t>(request.lease), options_.pcp_min_lifetime, kMaxLifetime);
        RouterMapping made{request.protocol, port, sender, request.internal_port, "", lifetime, "pcp"};
        made.expires = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
        made.nonce = request.nonce;
        mappings_[{request.protocol, port}] = made;
        request.given_port = fault && fault->kind == Fault::Kind::kPortZero ? 0 : port;
        out = reply(kSuccess, lifetime, request.given_port, external);
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (!firewall && !out.empty() && !answered_ports_.empty() &&
        answered_ports_.count(request.internal_port) == 0) {
      request.outcome = "lost";  // carried out all the same
      out.clear();
    }
  }
  Record(request);
  return out;
}

void Router::LoseAnswersExcept(std::set<std::int64_t> ports) {
  std::lock_guard lock(mutex_);
  answered_ports_ = std::move(ports);
}

}  // namespace monitor::sim
