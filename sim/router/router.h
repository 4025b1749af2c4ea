// The simulated router: a UPnP Internet Gateway Device (root description and the SOAP
// actions miniupnpc sends) on HTTP and a NAT-PMP and PCP responder on UDP, over one table of
// mappings. It records every request and can be told to misbehave.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace httplib {
class Server;
}

namespace monitor::sim {

struct RouterRequest {
  std::string via;                 // "upnp", "natpmp", "pcp", "upnp6" (the IPv6 firewall) or
                                   // "pcp6" (PCP over IPv6, which opens the same firewall)
  std::string action;              // SOAP action; for NAT-PMP "PublicAddress", "Map" or "Unmap",
                                   // for PCP "Announce", "Map" or "Unmap" (or "Unknown")
  std::string protocol;            // "TCP", "UDP" or empty
  std::int64_t external_port = 0;  // asked for
  std::int64_t internal_port = 0;
  std::string internal_client;  // as asked for (UPnP) or the sender (NAT-PMP)
  std::string description;      // UPnP only
  std::int64_t lease = -1;      // seconds; -1 when the request carries none
  std::string nonce{};          // PCP only: the mapping nonce, 24 hex digits
  std::int64_t pinhole_id = 0;  // "upnp6", "pcp6": the pinhole's UniqueID asked for or given
  std::string outcome;          // "ok", "error 718", "silence", "lost" (carried out, unanswered)
  std::int64_t given_port = 0;  // the external port answered, when the answer names one

  std::string Json() const;  // one line of the record file, without the line end
  std::string Line() const;  // the readable line, without the line end
};

// An inbound IPv6 pinhole of the IGD v2 firewall service (router_pinhole.cpp) or of a PCP MAP
// over IPv6 (router_pcp.cpp): one table, as on the router daemon of the tests.
struct RouterPinhole {
  std::int64_t unique_id = 0;
  std::string remote_host;  // empty: any
  std::int64_t remote_port = 0;
  std::string internal_client;
  std::int64_t internal_port = 0;
  std::int64_t protocol = 0;  // 6 TCP, 17 UDP
  std::int64_t lease = 0;     // seconds, 1 to 86400
  std::chrono::steady_clock::time_point expires{};
  std::string via = "upnp6";  // who made it: "upnp6" or "pcp6"
  std::string nonce{};        // "pcp6": the nonce that alone may renew or delete it (hex)
};

struct RouterMapping {
  std::string protocol;  // "TCP", "UDP"
  std::int64_t external_port = 0;
  std::string internal_client;
  std::int64_t internal_port = 0;
  std::string description;
  std::int64_t lease = 0;  // as asked, 0 permanent
  std::string via;         // who made it: "upnp", "natpmp" or "pcp"
  // A mapping with a lease is gone from the table once it has passed without a renewal.
  std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
  std::string nonce{};  // PCP: the nonce that alone may renew or delete it (hex)
};

// Which requests a fault applies to: both protocols' requests of one kind (kDescription: the
// UPnP root description; kRead: GetSpecificPortMappingEntry).
enum class Operation { kAddress, kAdd, kDelete, kAny, kDescription, kRead };

// kSlow (UPnP; NAT-PMP: the address request only): the request is carried out and answered
// after code ms. kTrickle (UPnP only): the reply announces a 1 MiB body and sends one byte of
// it every code ms. kForget (adds only): answered as granted, but the mapping is not kept (a
// router that drops it silently).
struct Fault {
  enum class Kind { kError, kPortZero, kSilence, kSlow, kTrickle, kForget };
  Operation operation = Operation::kAdd;
  Kind kind = Kind::kError;
  int code = 501;                  // UPnP error code; NAT-PMP answers it as result code (1..5) or 2,
                                   // PCP as result code (1..13) or 2
  int times = 1;                   // requests it applies to; then it is used up
  std::int64_t internal_port = 0;  // 0: any port
  std::string via;                 // "upnp", "natpmp", "pcp", "pcp6" or "upnp6" (the IPv6
                                   // firewall: silence of its add or deletion only); empty: all

  static Fault Error(Operation operation, int code, int times = 1) {
    return Make(operation, Kind::kError, code, times);
  }
  static Fault PortZero(Operation operation, int times = 1) {
    return Make(operation, Kind::kPortZero, 0, times);
  }
  static Fault Silence(Operation operation, int times = 1) {
    return Make(operation, Kind::kSilence, 0, times);
  }
  static Fault Slow(Operation operation, int ms, int times = 1) {
    return Make(operation, Kind::kSlow, ms, times);
  }
  static Fault Trickle(Operation operation, int ms, int times = 1) {
    return Make(operation, Kind::kTrickle, ms, times);
  }
  static Fault Forget(int times = 1) { return Make(Operation::kAdd, Kind::kForget, 0, times); }
  Fault OnPort(std::int64_t port) const {
    Fault out = *this;
    out.internal_port = port;
    return out;
  }
  Fault Via(std::string protocol) const {
    Fault out = *this;
    out.via = std::move(protocol);
    return out;
  }

 private:
  static Fault Make(Operation operation, Kind kind, int code, int times) {
    Fault out;
    out.operation = operation;
    out.kind = kind;
    out.code = code;
    out.times = times;
    return out;
  }
};

struct RouterOptions {
  std::string http_address = "127.0.0.1";
  std::uint16_t http_port = 0;  // 0: an ephemeral port
  std::string natpmp_address = "127.0.0.1";
  std::optional<std::uint16_t> natpmp_port;  // none: no NAT-PMP or PCP responder; 0: ephemeral
  // On the same UDP port: which versions are served. A version not served is answered
  // UNSUPP_VERSION, in the form of the version that is (a PCP-only router: natpmp false).
  bool natpmp = true;
  bool pcp = false;
  std::uint32_t pcp_min_lifetime = 0;  // PCP lifetimes granted are at least this (s)
  // With pcp, PCP over IPv6 as well, on a UDP socket of its own (none: not served; 0: an
  // ephemeral port, as IPv6 loopback has one address for all tests). There a MAP from an IPv6
  // sender for its own address opens an inbound pinhole rather than a NAT mapping: the
  // external port and address answered are the internal ones. The lifetime and nonce rules
  // are those of the IPv4 side; kForget and kPortZero faults do not apply.
  std::string pcp6_address = "::1";
  std::optional<std::uint16_t> pcp6_port;
  std::string external_address = "198.51.100.1";
  int igd_version = 1;  // 1 or 2 (WANIPConnection:2 with AddAnyPortMapping)
  // IGD v2 only: a WANIPv6FirewallControl:1 service at /ctl/IP6FCtl, whose GetFirewallStatus
  // tells these two. A pinhole is for the sender's own address only (606 otherwise), as the
  // router daemon of the tests has it.
  bool ipv6_firewall = false;
  bool firewall_enabled = true;
  bool inbound_pinholes = true;
  // An IPv6 address where the firewall service listens on a port of its own, its control URL
  // in the description absolute (a router whose description is read over IPv4 and whose
  // pinholes are asked for over IPv6); empty: beside the other services.
  std::string firewall_address;
  // With firewall_address: its listener takes the HTTP port there as well, and the description
  // names the service relative (so, read over IPv4, an IPv4 URL), as a router that serves both
  // families on one port; the IPv4 listener answers the service too (606 to every pinhole,
  // its sender being no IPv6 address).
  bool firewall_dual_stack = false;
  std::string record_file;  // JSON lines, appended; empty: none
  // SSDP answers (unicast, on a port of the test's own; LOCATION names the current root URL).
  std::string ssdp_address = "127.0.0.1";
  std::optional<std::uint16_t> ssdp_port;  // none: no SSDP responder; 0: ephemeral
  // A router with a floating address: LOCATION names this host (with the router's own port
  // and path); empty: the router's own address.
  std::string ssdp_location_host;
  // Other hosts on the link that answer every search as well, each from a socket of its own
  // at its address, naming its LOCATION (any text).
  struct SsdpAnswerer {
    std::string address;
    std::string location;
  };
  std::vector<SsdpAnswerer> ssdp_others;
  // The URLs the description names for the WAN connection service, as written (absolute or
  // relative, any host and port); empty: the router's own /ctl/IPConn, /WANIPCn.xml, /evt/IPConn.
  std::string wan_control_url, wan_scpd_url, wan_event_url;
  // Another host (or the router's address on another port: the same address) that sends a
  // forged copy of every NAT-PMP and PCP answer just before the router's own: the external
  // address 203.0.113.66, the external port 9. Empty: none.
  std::string forger_address;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Never beside another listener of the same ports. False on failure, with start_error()
  // saying why.
  bool Start(const RouterOptions& options);
  const std::string& start_error() const { return start_error_; }
  void Stop();
  std::uint16_t http_port() const { return http_port_.load(); }
  std::uint16_t natpmp_port() const { return natpmp_port_; }
  std::uint16_t pcp6_port() const { return pcp6_port_; }
  std::string RootUrl() const;  // http://ADDRESS:PORT/rootDesc.xml

  // Any text, also one that is no address; NAT-PMP answers 0.0.0.0 for what is no IPv4.
  void SetExternalAddress(std::string text);
  // Adds with a lease other than 0 are answered 725 OnlyPermanentLeasesSupported.
  void SetPermanentOnly(bool on);
  // Home-router quirks (router_quirks.cpp). Adds with a lease other than 0 are answered with
  // code (725, or 402 Invalid Args as many routers do); 0: leases are taken.
  void SetLeaseRefusal(int code);
  // Every AddAnyPortMapping and NAT-PMP request is given a port not handed out before (the
  // earlier UPnP ones stay in the table; NAT-PMP moves its one mapping per internal port).
  void SetNewPortOnEveryAdd(bool on);
  // A finite lease longer than seconds is kept (and listed, and answered over NAT-PMP) as
  // seconds; 0: as asked.
  void SetLeaseCap(std::int64_t seconds);
  // AddPortMapping of a mapping the requester already holds is answered 718, as for a stranger.
  void SetReaddConflict(bool on);
  // An IGD v2 that describes AddAnyPortMapping yet refuses it with code (401 Invalid Action,
  // or 602 OptionalActionNotImplemented); 0: it is served.
  void SetAddAnyRefusal(int code);
  // Another LAN host's permanent UPnP forward in the table.
  // The epoch NAT-PMP and PCP answers carry (router_natpmp.cpp). kSteady: the seconds since
  // the router started. kFlip: every other answer a day ahead of that, so that it goes back and
  // forth (a router whose epoch means nothing, or two daemons answering). kFall: each answer
  // 1000 s below the one before (a router that seems to restart with every answer).
  enum class EpochMode { kSteady, kFlip, kFall };
  void SetEpochMode(EpochMode mode);
  // PCP MAPs (over IPv4) for any internal port but these are carried out as always, but their
  // answers are lost on the way back; empty: none lost.
  void LoseAnswersExcept(std::set<std::int64_t> ports);
  void AddForeignMapping(const std::string& protocol, std::int64_t external_port, const std::string& client,
                         std::int64_t internal_port, const std::string& description);
  // The mapping of that external port is gone from the table, without a word to its owner.
  void Forget(const std::string& protocol, std::int64_t external_port);
  // A power cut: the table (and the IPv6 pinholes) is lost, the UPnP side comes back on another HTTP port
  // (the old one refuses), NAT-PMP's epoch starts again from 0; faults, quirks and occupied ports stay. False
  // (with start_error()) when no new port could be bound.
  bool Reboot();
  std::uint16_t ssdp_port() const { return ssdp_port_; }
  // The external port is held by another client: AddPortMapping for it gets 718,
  // AddAnyPortMapping and NAT-PMP get another port.
  void Occupy(const std::string& protocol, std::int64_t external_port);
  void Release(const std::string& protocol, std::int64_t external_port);
  void AddFault(Fault fault);
  void ClearFaults();
  // Called for every request after it was recorded.
  void OnRequest(std::function<void(const RouterRequest&)> observer);

  std::vector<RouterRequest> Requests() const;
  std::vector<RouterMapping> Mappings() const;
  std::vector<RouterPinhole> Pinholes() const;  // those whose lease has not passed
  void ForgetPinholes();                        // gone from the table, without a word to their owner
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit) const;
  void ClearRequests();

 private:
  struct Decision;
  // The outcome of a request before the table is looked at: a fault that applies, if any.
  std::optional<Fault> TakeFault(const std::string& via, Operation operation, std::int64_t internal_port);
  void Record(RouterRequest request);
  void WaitSilently();
  bool StartHttp(std::uint16_t port);
  void StopHttp();
  bool StartSsdp();
  void ServeSsdp();
  // The forged copy of answer (options_.forger_address), sent to peer.
  void Forge(std::string answer, const void* peer, unsigned length) const;
  // With mutex_ held: the external port of an add, after the quirks (0: none free).
  std::int64_t ChurnPortLocked(const std::string& protocol);
  std::int64_t CappedLeaseLocked(std::int64_t lease) const;
  // Sleeps for d unless the router stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d);
  // With mutex_ held: drops the mappings whose lease has passed.
  void ExpireLocked() const;
  std::string Soap(const std::string& action, const std::string& body, int* status, RouterRequest* request);
  // The IPv6 firewall service (router_pinhole.cpp): its entry in the root description (empty
  // when it has none) and its control URL's handler.
  std::string FirewallServiceXml() const;
  void ServeFirewall(httplib::Server& http);
  bool StartFirewallHttp();
  std::string FirewallSoap(const std::string& action, const std::string& body, const std::string& sender,
                           int* status, RouterRequest* request);
  // NAT-PMP's and PCP's answers on fd (IPv4: NAT-PMP's port; IPv6: PCP's own) until the stop.
  void ServeUdp(int fd);
  std::string NatpmpAnswer(const unsigned char* data, std::size_t size, const std::string& sender);
  std::string PcpAnswer(const unsigned char* data, std::size_t size, const std::string& sender);
  bool StartPcp6();
  // The seconds since the router (re)started, as NAT-PMP and PCP answers carry them.
  std::uint32_t Epoch();
  // With mutex_ held.
  std::int64_t FreePort(const std::string& protocol, std::int64_t from, const std::string& client,
                        std::int64_t internal_port);

  RouterOptions options_;
  std::unique_ptr<httplib::Server> http_;
  std::thread http_thread_;
  std::unique_ptr<httplib::Server> firewall_http_;  // options_.firewall_address's listener
  std::thread firewall_thread_;
  std::atomic<std::uint16_t> firewall_port_{0};  // read by the HTTP threads
  std::thread natpmp_thread_;
  int natpmp_fd_ = -1;
  std::thread pcp6_thread_;
  int pcp6_fd_ = -1;
  std::uint16_t pcp6_port_ = 0;
  std::thread ssdp_thread_;
  int ssdp_fd_ = -1;
  std::vector<int> ssdp_other_fds_;  // options_.ssdp_others', in order
  int forger_fd_ = -1;
  std::uint16_t ssdp_port_ = 0;
  std::uint64_t generation_ = 0;  // one more per reboot: ends requests held across it
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint16_t> http_port_{0};  // moves on a reboot
  std::uint16_t natpmp_port_ = 0;
  std::string start_error_;
  std::chrono::steady_clock::time_point started_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RouterRequest> requests_;
  mutable std::map<std::pair<std::string, std::int64_t>, RouterMapping> mappings_;  // mutable: expiry
  std::set<std::pair<std::string, std::int64_t>> occupied_;
  mutable std::map<std::int64_t, RouterPinhole> pinholes_;  // by UniqueID; mutable: expiry
  std::int64_t next_pinhole_id_ = 1;
  std::vector<Fault> faults_;
  std::string external_address_;
  int lease_refusal_ = 0;  // 0: leases taken
  bool new_port_every_add_ = false;
  std::int64_t next_new_port_ = 20000;
  std::int64_t lease_cap_ = 0;
  bool readd_conflict_ = false;
  EpochMode epoch_mode_ = EpochMode::kSteady;
  std::uint64_t epoch_answers_ = 0;        // answers that carried an epoch
  std::uint32_t last_epoch_ = 1000000000;  // kFall: the epoch answered last
  std::set<std::int64_t> answered_ports_;  // LoseAnswersExcept's; empty: every answer sent
  int add_any_refusal_ = 0;                // 0: AddAnyPortMapping served (IGD v2)
  std::function<void(const RouterRequest&)> observer_;
};

}  // namespace monitor::sim
