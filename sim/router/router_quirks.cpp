// What home routers do that a well-behaved one does not: reboots that lose the table and move
// the UPnP port, lease refusals, port churn, short-kept leases, silent drops, 718 to a
// mapping's own owner, other hosts' forwards; and the SSDP answers that find it again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "sim/ports.h"
#include "sim/router/router.h"

namespace monitor::sim {

void Router::SetLeaseRefusal(int code) {
  std::lock_guard lock(mutex_);
  lease_refusal_ = code;
}

void Router::SetNewPortOnEveryAdd(bool on) {
  std::lock_guard lock(mutex_);
  new_port_every_add_ = on;
}

void Router::SetLeaseCap(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  lease_cap_ = seconds;
}

void Router::SetReaddConflict(bool on) {
  std::lock_guard lock(mutex_);
  readd_conflict_ = on;
}

void Router::SetAddAnyRefusal(int code) {
  std::lock_guard lock(mutex_);
  add_any_refusal_ = code;
}

void Router::AddForeignMapping(const std::string& protocol, std::int64_t external_port,
                               const std::string& client, std::int64_t internal_port,
                               const std::string& description) {
  std::lock_guard lock(mutex_);
  mappings_[{protocol, external_port}] =
      RouterMapping{protocol, external_port, client, internal_port, description, 0, "upnp"};
}

void Router::Forget(const std::string& protocol, std::int64_t external_port) {
  std::lock_guard lock(mutex_);
  mappings_.erase({protocol, external_port});
}

void Router::Release(const std::string& protocol, std::int64_t external_port) {
  std::lock_guard lock(mutex_);
  occupied_.erase({protocol, external_port});
}

std::int64_t Router::ChurnPortLocked(const std::string& protocol) {
  for (int i = 0; i < 40000; ++i) {
    std::int64_t port = next_new_port_;
    next_new_port_ = next_new_port_ >= 60000 ? 20000 : next_new_port_ + 1;
    auto key = std::make_pair(protocol, port);
    if (occupied_.count(key) == 0 && mappings_.count(key) == 0) return port;
  }
  return 0;
}

std::int64_t Router::CappedLeaseLocked(std::int64_t lease) const {
  return lease_cap_ > 0 && lease > lease_cap_ ? lease_cap_ : lease;
}

bool Router::Reboot() {
  const std::uint16_t old_port = http_port_.load();
  {
    std::lock_guard lock(mutex_);
    ++generation_;  // answers held in silence or in a slow reply end with the old daemon
    changed_.notify_all();
  }
  StopHttp();
  {
    std::lock_guard lock(mutex_);
    mappings_.clear();
    pinholes_.clear();
    started_ = std::chrono::steady_clock::now();
  }
  // An ephemeral port may come back the same; a rebooted daemon is tested on another one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!StartHttp(0)) return false;
    if (http_port_.load() != old_port) return true;
    StopHttp();
  }
  start_error_ = "no new HTTP port for the rebooted router";
  return false;
}

bool Router::StartSsdp() {
  ssdp_fd_ = BindUdp(options_.ssdp_address, *options_.ssdp_port, &ssdp_port_, &start_error_);
  if (ssdp_fd_ < 0) return false;
  for (const auto& other : options_.ssdp_others) {
    std::uint16_t port = 0;
    int fd = BindUdp(other.address, 0, &port, &start_error_);
    if (fd < 0) return false;  // the stop closes those bound
    ssdp_other_fds_.push_back(fd);
  }
  ssdp_thread_ = std::thread([this] { ServeSsdp(); });
  return true;
}

// Every M-SEARCH is answered once with the root description where the router listens now.
void Router::ServeSsdp() {
  std::array<char, 1500> buffer{};
  while (!stopping_) {
    pollfd fd{ssdp_fd_, POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n =
        ::recvfrom(ssdp_fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    std::string search(buffer.data(), static_cast<std::size_t>(n));
    if (search.rfind("M-SEARCH ", 0) != 0) continue;
    std::string target =
        "urn:schemas-upnp-org:device:InternetGatewayDevice:" + std::to_string(options_.igd_version);
    auto st = search.find("\r\nST: ");
    if (st != std::string::npos) {
      auto end = search.find("\r\n", st + 6);
      target = search.substr(st + 6, end == std::string::npos ? std::string::npos : end - st - 6);
    }
    auto answer = [&](const std::string& location) {
      return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + target +
             "\r\nUSN: uuid:00000000-0000-4000-8000-000000000001::" + target +
             "\r\nEXT:\r\nSERVER: sim-router UPnP/1.1\r\nLOCATION: " + location + "\r\n\r\n";
    };
    // The other hosts first: a crowd that answers before the router.
    for (std::size_t i = 0; i < ssdp_other_fds_.size(); ++i) {
      const std::string text = answer(options_.ssdp_others[i].location);
      ::sendto(ssdp_other_fds_[i], text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
    std::string location = RootUrl();
    if (!options_.ssdp_location_host.empty())
      location =
          "http://" + options_.ssdp_location_host + ":" + std::to_string(http_port_.load()) + "/rootDesc.xml";
    const std::string own = answer(location);
    ::sendto(ssdp_fd_, own.data(), own.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

}  // namespace monitor::sim
