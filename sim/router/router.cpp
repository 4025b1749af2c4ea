#include "sim/router/router.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "sim/ports.h"

namespace monitor::sim {
namespace {

const std::string& Or(const std::string& named, const std::string& own) {
  return named.empty() ? own : named;
}

}  // namespace

std::string RouterRequest::Json() const {
  nlohmann::ordered_json j;
  j["via"] = via;
  j["action"] = action;
  j["protocol"] = protocol;
  j["external_port"] = external_port;
  j["internal_port"] = internal_port;
  j["internal_client"] = internal_client;
  j["description"] = description;
  j["lease"] = lease;
  j["outcome"] = outcome;
  j["given_port"] = given_port;
  // Left out when unset, so a record without a nonce or pinhole carries no such key.
  if (!nonce.empty()) j["nonce"] = nonce;
  if (pinhole_id != 0) j["pinhole_id"] = pinhole_id;
  // Indent -1 keeps the object on one line, which the line-based record file needs. The replace
  // handler substitutes bytes that are not valid UTF-8, where dump would otherwise throw on a
  // client's odd description.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RouterRequest::Line() const {
  std::string line = "router: " + via + " " + action;
  if (!protocol.empty()) line += " " + protocol;
  if (external_port != 0) line += " external " + std::to_string(external_port);
  if (internal_port != 0) line += " -> " + internal_client + ":" + std::to_string(internal_port);
  if (!description.empty()) line += " \"" + description + "\"";
  // Lease 0 is printed because it has a meaning of its own (permanent in UPnP, deletion in
  // NAT-PMP); only the -1 of a request without a lease is skipped.
  if (lease >= 0) line += " lease " + std::to_string(lease) + " s";
  if (!nonce.empty()) line += " nonce " + nonce;
  if (pinhole_id != 0) line += " pinhole " + std::to_string(pinhole_id);
  line += ": " + outcome;
  if (given_port != 0) line += " (port " + std::to_string(given_port) + ")";
  return line;
}

Router::Router() = default;

Router::~Router() {
  Stop();
}

std::string Router::RootUrl() const {
  const bool v6 = options_.http_address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + options_.http_address + "]" : options_.http_address;
  return "http://" + host + ":" + std::to_string(http_port_.load()) + "/rootDesc.xml";
}

bool Router::Start(const RouterOptions& options) {
  options_ = options;
  {
    std::lock_guard lock(mutex_);
    external_address_ = options.external_address;
    started_ = std::chrono::steady_clock::now();
  }
  stopping_ = false;
  start_error_.clear();

  if (options.natpmp_port) {
    natpmp_fd_ = BindUdp(options.natpmp_address, *options.natpmp_port, &natpmp_port_, &start_error_);
    if (natpmp_fd_ < 0) return false;
  }
  if (!options.forger_address.empty()) {
    std::uint16_t port = 0;
    forger_fd_ = BindUdp(options.forger_address, 0, &port, &start_error_);
    if (forger_fd_ < 0) {
      if (natpmp_fd_ >= 0) ::close(natpmp_fd_);
      natpmp_fd_ = -1;
      return false;
    }
  }

  if (!StartHttp(options.http_port)) {
    if (natpmp_fd_ >= 0) ::close(natpmp_fd_);
    natpmp_fd_ = -1;
    return false;
  }
  if (!StartFirewallHttp()) {
    Stop();
    return false;
  }
  if ((options.ssdp_port && !StartSsdp()) || (options.pcp && options.pcp6_port && !StartPcp6())) {
    Stop();
    return false;
  }
  if (natpmp_fd_ >= 0) natpmp_thread_ = std::thread([this] { ServeUdp(natpmp_fd_); });
  return true;
}

bool Router::StartHttp(std::uint16_t port) {
  http_ = std::make_unique<httplib::Server>();
  auto describe = [this](const httplib::Request&, httplib::Response& res) {
    const std::string v = std::to_string(options_.igd_version);
    const std::string xml =
        "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
        "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
        "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:" +
        v +
        "</deviceType>"
        "<friendlyName>Simulated router</friendlyName><manufacturer>velmor-monitor</manufacturer>"
        "<modelName>sim-router</modelName><UDN>uuid:00000000-0000-4000-8000-000000000001</UDN>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:" +
        v +
        "</deviceType>"
        "<friendlyName>WAN Device</friendlyName><UDN>uuid:00000000-0000-4000-8000-000000000002</UDN>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</"
        "serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><SCPDURL>/WANCfg.xml</SCPDURL>"
        "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL></service></"
        "serviceList>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" +
        v +
        "</deviceType>"
        "<friendlyName>WAN Connection "
        "Device</friendlyName><UDN>uuid:00000000-0000-4000-8000-000000000003</UDN>"
        "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:" +
        v +
        "</serviceType>"
        "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><SCPDURL>" +
        Or(options_.wan_scpd_url, "/WANIPCn.xml") + "</SCPDURL><controlURL>" +
        Or(options_.wan_control_url, "/ctl/IPConn") + "</controlURL><eventSubURL>" +
        Or(options_.wan_event_url, "/evt/IPConn") + "</eventSubURL></service>" + FirewallServiceXml() +
        "</serviceList>"
        "</device></deviceList></device></deviceList></device></root>\r\n";
    res.set_content(xml, "text/xml; charset=\"utf-8\"");
  };
  // One byte every interval under a large announced length, until the client gives up.
  auto trickle = [this](httplib::Response& res, int interval_ms) {
    res.status = 200;
    res.set_content_provider(1u << 20, "text/xml",
                             [this, interval_ms](size_t, size_t, httplib::DataSink& sink) {
                               if (!Pause(std::chrono::milliseconds(interval_ms))) return false;
                               return sink.write("<", 1);
                             });
  };
  http_->Get("/rootDesc.xml", [this, describe, trickle](const httplib::Request& req, httplib::Response& res) {
    // Not recorded: the record is of the control actions.
    std::optional<Fault> fault = TakeFault("upnp", Operation::kDescription, 0);
    if (fault && fault->kind == Fault::Kind::kTrickle) return trickle(res, std::max(1, fault->code));
    if (fault && fault->kind == Fault::Kind::kSilence) {
      WaitSilently();
      res.status = 500;
      return;
    }
    if (fault && fault->kind == Fault::Kind::kSlow && !Pause(std::chrono::milliseconds(fault->code))) return;
    describe(req, res);
  });
  auto control = [this, trickle](const httplib::Request& req, httplib::Response& res) {
    std::string action = req.get_header_value("SOAPAction");
    if (!action.empty() && action.front() == '"') action.erase(0, 1);
    if (!action.empty() && action.back() == '"') action.pop_back();
    auto hash = action.find('#');
    std::string name = hash == std::string::npos ? action : action.substr(hash + 1);
    RouterRequest request;
    request.via = "upnp";
    request.action = name;
    int status = 200;
    std::string body = Soap(name, req.body, &status, &request);
    Record(request);
    if (status < 0) return trickle(res, -status);  // Soap's sign for a trickled reply
    res.status = status;
    res.set_content(body, "text/xml; charset=\"utf-8\"");
  };
  http_->Post("/ctl/IPConn", control);
  http_->Post("/ctl/CmnIfCfg", control);
  if (options_.firewall_address.empty() || options_.firewall_dual_stack) ServeFirewall(*http_);

  http_->set_socket_options(ExclusivePort);
  bool bound = false;
  if (port == 0) {
    int any = http_->bind_to_any_port(options_.http_address);
    bound = any > 0;
    if (bound) http_port_ = static_cast<std::uint16_t>(any);
  } else {
    bound = http_->bind_to_port(options_.http_address, port);
    if (bound) http_port_ = port;
  }
  if (!bound) {
    start_error_ = BindFailure(options_.http_address, port, SOCK_STREAM);
    http_.reset();
    return false;
  }
  http_thread_ = std::thread([this] { http_->listen_after_bind(); });
  // A stop() before the listener runs is lost by the server and would leave it in accept().
  for (int i = 0; i < 2000 && !http_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// stop makes listen_after_bind return, which lets the join finish; only then may the server be
// destroyed, as its thread uses it. Handlers held in Pause or WaitSilently must be released
// beforehand, through stopping_ or generation_, or the join waits for them.
void Router::StopHttp() {
  if (http_) http_->stop();
  if (http_thread_.joinable()) http_thread_.join();
  http_.reset();
}

void Router::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();  // ends requests held in silence
  }
  StopHttp();
  if (firewall_http_) firewall_http_->stop();
  if (firewall_thread_.joinable()) firewall_thread_.join();
  firewall_http_.reset();
  if (natpmp_thread_.joinable()) natpmp_thread_.join();
  if (natpmp_fd_ >= 0) ::close(natpmp_fd_);
  natpmp_fd_ = -1;
  if (pcp6_thread_.joinable()) pcp6_thread_.join();
  if (pcp6_fd_ >= 0) ::close(pcp6_fd_);
  pcp6_fd_ = -1;
  if (ssdp_thread_.joinable()) ssdp_thread_.join();
  if (ssdp_fd_ >= 0) ::close(ssdp_fd_);
  ssdp_fd_ = -1;
  for (int fd : ssdp_other_fds_) ::close(fd);
  ssdp_other_fds_.clear();
  if (forger_fd_ >= 0) ::close(forger_fd_);
  forger_fd_ = -1;
}

void Router::SetExternalAddress(std::string text) {
  std::lock_guard lock(mutex_);
  external_address_ = std::move(text);
}

void Router::SetPermanentOnly(bool on) {
  SetLeaseRefusal(on ? 725 : 0);
}

// Kept apart from the mappings: an occupied port is not listed by Mappings(), and a mapping
// already on it stays.
void Router::Occupy(const std::string& protocol, std::int64_t external_port) {
  std::lock_guard lock(mutex_);
  occupied_.insert({protocol, external_port});
}

void Router::AddFault(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

void Router::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void Router::OnRequest(std::function<void(const RouterRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RouterRequest> Router::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Expiry happens on reading, so the list holds no lapsed lease. The order is the map's: by
// protocol, then by external port.
std::vector<RouterMapping> Router::Mappings() const {
  std::lock_guard lock(mutex_);
  ExpireLocked();
  std::vector<RouterMapping> out;
  for (const auto& [key, mapping] : mappings_) out.push_back(mapping);
  return out;
}

// count is the total held since the last ClearRequests, not the number of new ones; if that many
// are there already it returns at once. False means the limit passed first.
bool Router::WaitFor(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void Router::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

// The first match in the order of adding wins. An empty via, kAny and port 0 act as wildcards. A
// fault for port 8000 with times 2 ignores an add for 9000 and is gone after the second add for
// 8000.
std::optional<Fault> Router::TakeFault(const std::string& via, Operation operation,
                                       std::int64_t internal_port) {
  std::lock_guard lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->via.empty() && it->via != via) continue;
    if (it->operation != operation && it->operation != Operation::kAny) continue;
    if (it->internal_port != 0 && it->internal_port != internal_port) continue;
    // Copied first, because the erase below invalidates the iterator.
    Fault fault = *it;
    if (--it->times <= 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void Router::Record(RouterRequest request) {
  std::function<void(const RouterRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Opened and closed per request while the lock is held, so lines from different threads do not
    // mix and each is flushed before the observer runs.
    if (!options_.record_file.empty()) {
      std::ofstream out(options_.record_file, std::ios::app | std::ios::binary);
      out << request.Json() << "\n";
    }
    observer = observer_;
    changed_.notify_all();
  }
  // Called on a copy after the lock is released, since an observer that calls Requests() or
  // AddFault() would otherwise deadlock on mutex_.
  if (observer) observer(request);
}

bool Router::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  const auto generation = generation_;
  // wait_for returns the condition's value, so true here means the whole time passed. Record's
  // notifications wake this wait too, but the condition is still false and it goes on to the same
  // deadline.
  return !changed_.wait_for(lock, d, [&] { return stopping_.load() || generation_ != generation; });
}

// There is no timer: a lapsed mapping stays until a caller about to use the table runs this.
// Permanent ones expire at time_point::max(), which is never reached.
void Router::ExpireLocked() const {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = mappings_.begin(); it != mappings_.end();)
    it = it->second.expires <= now ? mappings_.erase(it) : std::next(it);
}

void Router::WaitSilently() {
  // Held until the router stops (bounded, so a forgotten request cannot hang a test).
  std::unique_lock lock(mutex_);
  // Read under the lock that the wait then releases, so a change of generation cannot slip in
  // between.
  const auto generation = generation_;
  changed_.wait_for(lock, std::chrono::seconds(60),
                    [&] { return stopping_.load() || generation_ != generation; });
}

// Searches upwards from the port asked for, else the internal port, else 1024. With 8000 occupied
// and 8001 mapped to another client, a request for 8000 gets 8002. A port already mapped to the
// same client and internal port counts as free, so a repeat keeps it.
std::int64_t Router::FreePort(const std::string& protocol, std::int64_t from, const std::string& client,
                              std::int64_t internal_port) {
  std::int64_t port = from > 0 ? from : (internal_port > 0 ? internal_port : 1024);
  // Wraps from 65535 to 1024, so lower ports are tried only when the search starts there; 65536
  // steps reach every port from 1024 up.
  for (int i = 0; i < 65536; ++i, port = port >= 65535 ? 1024 : port + 1) {
    auto key = std::make_pair(protocol, port);
    if (occupied_.count(key) != 0) continue;
    auto it = mappings_.find(key);
    if (it == mappings_.end() ||
        (it->second.internal_client == client && it->second.internal_port == internal_port))
      return port;
  }
  // 0 is no valid port, so it tells the caller that none is free.
  return 0;
}

}  // namespace monitor::sim
