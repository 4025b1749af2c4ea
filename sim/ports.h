// Ports of the simulated world are held by one process at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace monitor::sim {

// The HTTP library's default options set SO_REUSEPORT, with which a second server binds the
// port beside the first and the two split the requests between them. Address reuse only: a
// restart still binds over connections left in TIME_WAIT.
inline void ExclusivePort(int fd) {
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// "TCP 127.0.0.1:6012: Address already in use": why binding the port failed, found by binding
// it again the same way (the HTTP library keeps no error of its own).
inline std::string BindFailure(const std::string& address, std::uint16_t port, int type) {
  std::string what =
      std::string(type == SOCK_DGRAM ? "UDP " : "TCP ") + address + ":" + std::to_string(port) + ": ";
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &self.sin_addr) != 1) return what + "not an IPv4 address";
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return what + std::strerror(errno);
  if (type == SOCK_STREAM) ExclusivePort(fd);
  int failed = ::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ? errno : 0;
  ::close(fd);
  return what + (failed ? std::strerror(failed) : "cannot be bound");
}

// address:port in *out (IPv4 or IPv6, by the address's form); its length, 0 when address is
// neither.
inline socklen_t SocketAddress(const std::string& address, std::uint16_t port, sockaddr_storage* out) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof *v4;
  }
  if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof *v6;
  }
  return 0;
}

// A UDP socket bound to address:port (IPv4, or IPv6 only; port 0: any free one), with the port
// it got in *bound; -1 and *error ("UDP ADDRESS:PORT: WHY") when it cannot be had.
inline int BindUdp(const std::string& address, std::uint16_t port, std::uint16_t* bound, std::string* error) {
  const std::string what = "UDP " + address + ":" + std::to_string(port) + ": ";
  sockaddr_storage self{};
  socklen_t len = SocketAddress(address, port, &self);
  if (len == 0) {
    *error = what + "not an IP address";
    return -1;
  }
  int fd = ::socket(self.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd < 0 ||
      (self.ss_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
    *error = what + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *bound = ntohs(self.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&self)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&self)->sin6_port);
  return fd;
}

}  // namespace monitor::sim
