// The NAT-PMP back-end on libnatpmp. libnatpmp retries on its own schedule for about two
// minutes before it gives up on a silent gateway; we drive its retries with our own deadline.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>

#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "platform/nat_backends.h"

namespace monitor::platform::nat::detail {

class Natpmp {
 public:
  Natpmp() = default;
  Natpmp(const Natpmp&) = delete;
  Natpmp& operator=(const Natpmp&) = delete;
  ~Natpmp() {
    if (open) closenatpmp(&handle);
  }
  natpmp_t handle{};
  bool open = false;
};

namespace {

constexpr int kTimedOut = -1000;

std::string Text(int code) {
  const char* text = strnatpmperr(code);
  return "NAT-PMP: " + std::string(text != nullptr ? text : "error " + std::to_string(code));
}

std::string Silent(std::chrono::milliseconds limit) {
  auto ms = limit.count();
  return "NAT-PMP: no answer within " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
}

// A late answer to an earlier request we gave up on must not pass for the next one's.
void Drain(int fd) {
  std::array<char, 64> buffer{};
  while (::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
  }
}

int Await(natpmp_t& p, natpmpresp_t& response, Clock::time_point deadline) {
  for (;;) {
    int r = readnatpmpresponseorretry(&p, &response);
    if (r != NATPMP_TRYAGAIN) return r;
    auto now = Clock::now();
    if (now >= deadline) return kTimedOut;
    timeval next{};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    if (getnatpmprequesttimeout(&p, &next) == 0) {
      auto retry = std::chrono::milliseconds(std::max<long>(0, next.tv_sec * 1000 + next.tv_usec / 1000)) +
                   std::chrono::milliseconds(1);
      wait = std::min(wait, retry);
    }
    pollfd fd{p.s, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(wait.count()));
  }
}

}  // namespace

NatpmpFound NatpmpOpen(const std::string& gateway, std::chrono::milliseconds limit) {
  auto handle = std::make_shared<Natpmp>();
  int forced = 0;
  in_addr_t address = 0;
  if (!gateway.empty()) {
    in_addr parsed{};
    if (inet_pton(AF_INET, gateway.c_str(), &parsed) != 1) return {nullptr, "", "NAT-PMP: gateway setting is not an IPv4 address"};
    forced = 1;
    address = parsed.s_addr;
  }
  int r = initnatpmp(&handle->handle, forced, address);
  if (r < 0) return {nullptr, "", Text(r)};
  handle->open = true;
  Answer answer = NatpmpExternalAddress(*handle, limit);
  if (answer.error) return {nullptr, "", answer.error};
  return {handle, answer.text, std::nullopt};
}

Answer NatpmpExternalAddress(Natpmp& natpmp, std::chrono::milliseconds limit) {
  natpmp_t& p = natpmp.handle;
  auto deadline = Clock::now() + limit;
  Drain(p.s);
  int r = sendpublicaddressrequest(&p);
  if (r < 0) return {"", 0, Text(r)};
  natpmpresp_t response{};
  r = Await(p, response, deadline);
  if (r == kTimedOut) return {"", 0, Silent(limit)};
  if (r < 0) return {"", 0, Text(r)};
  if (response.type != NATPMP_RESPTYPE_PUBLICADDRESS) return {"", 0, "NAT-PMP: the answer was to another request"};
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &response.pnu.publicaddress.addr, text.data(), text.size());
  if (auto bad = CheckAddress(text.data())) return {"", 0, bad};
  return {text.data(), 0, std::nullopt};
}

Answer NatpmpMap(Natpmp& natpmp, const std::string& protocol, std::uint16_t internal_port,
                 std::uint16_t external_port, std::chrono::seconds lease, std::chrono::milliseconds limit) {
  std::string lower = protocol;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  int proto = lower == "tcp" ? NATPMP_PROTOCOL_TCP : lower == "udp" ? NATPMP_PROTOCOL_UDP : 0;
  if (proto == 0) return {"", 0, "NAT-PMP: no such protocol"};
  natpmp_t& p = natpmp.handle;
  auto deadline = Clock::now() + limit;
  Drain(p.s);
  // A lease of 0 with public port 0 is the protocol's delete.
  int r = sendnewportmappingrequest(&p, proto, internal_port, external_port,
                                    static_cast<std::uint32_t>(std::max<std::int64_t>(0, lease.count())));
  if (r < 0) return {"", 0, Text(r)};
  natpmpresp_t response{};
  r = Await(p, response, deadline);
  if (r == kTimedOut) return {"", 0, Silent(limit)};
  if (r < 0) return {"", 0, Text(r)};
  int expected = proto == NATPMP_PROTOCOL_TCP ? NATPMP_RESPTYPE_TCPPORTMAPPING : NATPMP_RESPTYPE_UDPPORTMAPPING;
  if (response.type != expected || response.pnu.newportmapping.privateport != internal_port) {
    return {"", 0, "NAT-PMP: the answer was to another request"};
  }
  std::int64_t port = response.pnu.newportmapping.mappedpublicport;
  return {std::to_string(port), port, std::nullopt};
}

std::string NatpmpDescribe(const Natpmp& natpmp) {
  in_addr address{};
  address.s_addr = natpmp.handle.gateway;
  std::array<char, INET_ADDRSTRLEN> text{};
  inet_ntop(AF_INET, &address, text.data(), text.size());
  return text.data();
}

}  // namespace monitor::platform::nat::detail
