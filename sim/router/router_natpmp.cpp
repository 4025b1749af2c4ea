// The router's NAT-PMP responder (RFC 6886): public address and TCP/UDP mapping requests; the
// UDP loop (NAT-PMP's port, and PCP's over IPv6) that hands PCP packets to router_pcp.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/router/bytes.h"
#include "sim/router/router.h"

namespace monitor::sim {
namespace {

using bytes::Get16;
using bytes::Get32;
using bytes::Put16;
using bytes::Put32;

}  // namespace

// Loops on one socket until stopping_ is set, taking one datagram at a time: receive, choose the
// protocol, build the answer, send it back to the sender. Requests on this socket are therefore
// answered strictly in turn, and one that is held back delays those behind it.
void Router::ServeUdp(int fd) {
  std::array<unsigned char, 1100> buffer{};
  while (!stopping_) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ again when no packet comes; without it a
    // quiet socket would block the stop.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    const bool v6 = peer.ss_family == AF_INET6;
    std::array<char, INET6_ADDRSTRLEN> sender{};
    inet_ntop(peer.ss_family,
              v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr)
                 : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr),
              sender.data(), sender.size());
    // Both protocols share the IPv4 port; the version byte tells them apart. IPv6 is PCP's.
    const bool pcp_packet = v6 || buffer[0] != 0;
    // A version that is not served goes to the other protocol's handler, which refuses it in its
    // own format. With pcp false, a packet whose first byte is 2 reaches NatpmpAnswer and gets
    // result 1.
    std::string answer = (pcp_packet ? options_.pcp : !options_.natpmp)
                             ? PcpAnswer(buffer.data(), static_cast<std::size_t>(n), sender.data())
                             : NatpmpAnswer(buffer.data(), static_cast<std::size_t>(n), sender.data());
    // An empty answer means silence: neither the router nor the forger sends anything.
    if (answer.empty()) continue;
    if (forger_fd_ >= 0) Forge(answer, &peer, len);
    ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

// Takes the answer by value, so the patching below leaves the router's own copy intact. An answer
// too short for the fields is sent unpatched, still from the forger's socket.
void Router::Forge(std::string answer, const void* peer, unsigned length) const {
  constexpr unsigned char kForgedAddress[] = {203, 0, 113, 66};
  auto* bytes = reinterpret_cast<unsigned char*>(answer.data());
  const bool natpmp = bytes[0] == 0;
  // 128 is the reply to opcode 0, the address request: an 8-byte header, then the address at bytes
  // 8 to 11.
  if (natpmp && bytes[1] == 128 && answer.size() >= 12) {
    std::memcpy(bytes + 8, kForgedAddress, 4);
  } else if (natpmp && answer.size() >= 16) {
    bytes[10] = 0;  // the external port
    bytes[11] = 9;
  } else if (!natpmp && answer.size() >= 60) {
    bytes[42] = 0;  // a PCP MAP's external port and address
    bytes[43] = 9;
    // A PCP MAP answer is a 24-byte header and 36 bytes of MAP data. The external address fills
    // bytes 44 to 59, and an IPv4 one sits in the last four of its IPv4-mapped form, hence 56.
    std::memcpy(bytes + 56, kForgedAddress, 4);
  }
  ::sendto(forger_fd_, answer.data(), answer.size(), 0, static_cast<const sockaddr*>(peer),
           static_cast<socklen_t>(length));
  // The router's own answer comes a little later: a client that took any sender takes this.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void Router::SetEpochMode(EpochMode mode) {
  std::lock_guard lock(mutex_);
  epoch_mode_ = mode;
}

// Locks mutex_ itself, so it must not be called with that mutex held. Each call counts as one
// answer and moves the state of kFlip and kFall.
std::uint32_t Router::Epoch() {
  std::lock_guard lock(mutex_);
  // A reboot starts it again.
  const auto since = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count());
  // Counted in every mode, so the phase of kFlip depends on the answers given before it was set.
  // With 10 s elapsed and an even count, the next three answers carry 10, 86410 and 10.
  const bool odd = epoch_answers_++ % 2 == 1;
  switch (epoch_mode_) {
    case EpochMode::kSteady:
      break;
    case EpochMode::kFlip:
      return odd ? since + 86400 : since;
    case EpochMode::kFall:
      // Stops at 0 rather than wrapping round to a huge unsigned value.
      last_epoch_ = last_epoch_ >= 1000 ? last_epoch_ - 1000 : 0;
      return last_epoch_;
  }
  return since;
}

std::string Router::NatpmpAnswer(const unsigned char* data, std::size_t size, const std::string& sender) {
  if (size < 2) return {};
  const int op = data[1];
  // Taken once, before any lock: header() reuses the value, which lets replies be built below
  // while mutex_ is held.
  const std::uint32_t epoch = Epoch();
  RouterRequest request;
  request.via = "natpmp";
  request.internal_client = sender;
  request.outcome = "ok";
  auto header = [&](std::uint16_t result) {
    std::string out;
    out += '\0';
    out += static_cast<char>(128 + op);
    Put16(out, result);
    Put32(out, epoch);
    return out;
  };
  // UPnP codes have no NAT-PMP counterpart: a fault with code 3 is answered as 3, one with 718 as
  // 2.
  auto result_of = [](const Fault& fault) {
    return static_cast<std::uint16_t>(fault.code >= 1 && fault.code <= 5 ? fault.code : 2);
  };

  // Lengths must match exactly, 2 bytes for an address request and 12 for a mapping; a wrong
  // length is answered 5, like an unknown opcode. Passing this check makes the fixed offsets read
  // below valid.
  if (data[0] != 0 || (op != 0 && op != 1 && op != 2) || (op == 0 && size != 2) || (op != 0 && size != 12)) {
    request.action = "Unknown";
    request.outcome = data[0] != 0 ? "error 1" : "error 5";
    Record(request);
    return header(data[0] != 0 ? 1 : 5);
  }

  if (op == 0) {
    request.action = "PublicAddress";
    std::optional<Fault> fault = TakeFault(request.via, Operation::kAddress, 0);
    std::string out;
    // Pause runs inside the condition. If the full delay passes, the test is false and control
    // falls through to the normal answer; only a stop during the wait ends in silence.
    if (fault && fault->kind == Fault::Kind::kSlow && !Pause(std::chrono::milliseconds(fault->code))) {
      request.outcome = "silence";
    } else if (fault && fault->kind == Fault::Kind::kSilence) {
      request.outcome = "silence";
    } else if (fault && fault->kind == Fault::Kind::kError) {
      request.outcome = "error " + std::to_string(result_of(*fault));
      out = header(result_of(*fault));
      // An error still carries a zero address, so the reply keeps its full 12 bytes.
      Put32(out, 0);
    } else {
      in_addr address{};
      {
        std::lock_guard lock(mutex_);
        if (inet_pton(AF_INET, external_address_.c_str(), &address) != 1) address.s_addr = 0;
      }
      out = header(0);
      out.append(reinterpret_cast<const char*>(&address.s_addr), 4);  // already in network order
    }
    Record(request);
    return out;
  }

  request.protocol = op == 1 ? "UDP" : "TCP";
  request.internal_port = Get16(data + 4);
  request.external_port = Get16(data + 6);
  request.lease = Get32(data + 8);
  // A lifetime of 0 is NAT-PMP's way to ask for deletion, so this also decides whether add or
  // delete faults apply.
  const bool unmap = request.lease == 0;
  request.action = unmap ? "Unmap" : "Map";
  std::optional<Fault> fault =
      TakeFault(request.via, unmap ? Operation::kDelete : Operation::kAdd, request.internal_port);
  // Builds the 16-byte mapping reply, with the external port at bytes 10 and 11, where Forge
  // overwrites it.
  auto reply = [&](std::uint16_t result, std::int64_t port, std::uint32_t lifetime) {
    std::string out = header(result);
    Put16(out, static_cast<std::uint16_t>(request.internal_port));
    Put16(out, static_cast<std::uint16_t>(port));
    Put32(out, lifetime);
    return out;
  };
  std::string out;
  if (fault && fault->kind == Fault::Kind::kSilence) {
    request.outcome = "silence";
  } else if (fault && fault->kind == Fault::Kind::kError) {
    request.outcome = "error " + std::to_string(result_of(*fault));
    out = reply(result_of(*fault), 0, 0);
  } else if (unmap) {
    std::lock_guard lock(mutex_);
    ExpireLocked();
    // Internal port 0 removes all of the sender's NAT-PMP mappings of this protocol; mappings made
    // over UPnP or PCP stay. Finding nothing to remove is also answered as success.
    for (auto it = mappings_.begin(); it != mappings_.end();) {
      const RouterMapping& m = it->second;
      bool mine = m.via == "natpmp" && m.protocol == request.protocol && m.internal_client == sender &&
                  (request.internal_port == 0 || m.internal_port == request.internal_port);
      it = mine ? mappings_.erase(it) : std::next(it);
    }
    out = reply(0, 0, 0);
  } else {
    std::lock_guard lock(mutex_);
    // Expiry comes first, so that a lapsed mapping is not taken for one to refresh.
    ExpireLocked();
    std::int64_t port = 0;
    // The external port suggested in a refresh is ignored: a client holding 40000 for its internal
    // port that now asks for 41000 is answered 40000.
    for (const auto& [key, m] : mappings_) {
      if (m.via == "natpmp" && m.protocol == request.protocol && m.internal_client == sender &&
          m.internal_port == request.internal_port)
        port = m.external_port;  // a refresh keeps its port
    }
    if (port != 0 && new_port_every_add_) {
      mappings_.erase({request.protocol, port});  // moved: one mapping per internal port
      port = ChurnPortLocked(request.protocol);
    } else if (port == 0) {
      port = new_port_every_add_
                 ? ChurnPortLocked(request.protocol)
                 : FreePort(request.protocol, request.external_port, sender, request.internal_port);
    }
    // Result 4 is NAT-PMP's "out of resources".
    if (port == 0) {
      request.outcome = "error 4";
      out = reply(4, 0, 0);
    } else {
      // The capped lease sets both the expiry and the lifetime answered, while the record keeps
      // what was asked: with a cap of 3600, a request for 7200 is granted 3600 and recorded as
      // 7200.
      const std::int64_t kept = CappedLeaseLocked(request.lease);
      RouterMapping made{request.protocol, port, sender, request.internal_port, "", kept, "natpmp"};
      made.expires = std::chrono::steady_clock::now() + std::chrono::seconds(kept);
      if (!(fault && fault->kind == Fault::Kind::kForget)) mappings_[{request.protocol, port}] = made;
      // With kPortZero the mapping stays in the table under its real port; only the answer and the
      // record say 0.
      request.given_port = fault && fault->kind == Fault::Kind::kPortZero ? 0 : port;
      out = reply(0, request.given_port, static_cast<std::uint32_t>(kept));
    }
  }
  // Silent requests are recorded too. The locks taken in the branches above have been released by
  // this point.
  Record(request);
  return out;
}

}  // namespace monitor::sim
