#include "sim/server/management_server.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <thread>

#include "sim/ports.h"

namespace monitor::sim {
namespace {

enum Which { kDevops, kVersion, kNodeInfo, kTactics, kAck };

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The HTTP library files the connection's addresses among the headers; they were not sent.
bool IsPseudoHeader(std::string_view name) {
  for (std::string_view pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
    if (name == pseudo) return true;
  return false;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (SameName(key, name)) return value;
  return {};
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (SameName(key, name)) return true;
  return false;
}

ManagementServer::ManagementServer() = default;

ManagementServer::~ManagementServer() {
  Stop();
}

bool ManagementServer::Start(const std::string& address, std::uint16_t device_port, std::uint16_t node_port) {
  device_ = std::make_unique<httplib::Server>();
  node_ = std::make_unique<httplib::Server>();

  auto route = [this](httplib::Server& server, std::uint16_t* port, const char* method, const char* pattern,
                      int which) {
    auto handler = [this, port, which](const httplib::Request& req, httplib::Response& res) {
      RecordedRequest recorded;
      recorded.port = *port;
      recorded.method = req.method;
      recorded.path = req.path;
      for (const auto& [key, value] : req.headers)
        if (!IsPseudoHeader(key)) recorded.headers.emplace_back(key, value);
      recorded.body = req.body;
      Record(std::move(recorded));
      Canned reply = which == kAck ? Canned{200, "{\"code\":200}", {}} : Reply(which);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    std::string m = method;
    if (m == "GET") server.Get(pattern, handler);
    if (m == "POST") server.Post(pattern, handler);
    if (m == "PUT") server.Put(pattern, handler);
  };
  route(*device_, &device_port_, "POST", "/api/v1/alarm_info", kAck);
  route(*device_, &device_port_, "POST", "/api/v1/facility/update", kAck);
  route(*device_, &device_port_, "GET", "/api/v1/getDevopsInfo/(.*)", kDevops);
  route(*device_, &device_port_, "GET", "/api/v1/check_version/(.*)", kVersion);
  route(*node_, &node_port_, "PUT", "/api/cloud/v1/up_node_info", kAck);
  route(*node_, &node_port_, "GET", "/api/cloud/v1/getNodeInfo/(.*)", kNodeInfo);
  route(*node_, &node_port_, "GET", "/api/cloud/v1/customNodeTactics", kTactics);

  start_error_.clear();
  auto bind = [&](httplib::Server& server, std::uint16_t wanted, std::uint16_t* got) {
    server.set_socket_options(ExclusivePort);
    if (wanted == 0) {
      int port = server.bind_to_any_port(address);
      if (port <= 0) return start_error_ = BindFailure(address, 0, SOCK_STREAM), false;
      *got = static_cast<std::uint16_t>(port);
      return true;
    }
    if (!server.bind_to_port(address, wanted))
      return start_error_ = BindFailure(address, wanted, SOCK_STREAM), false;
    *got = wanted;
    return true;
  };
  if (!bind(*device_, device_port, &device_port_) || !bind(*node_, node_port, &node_port_)) {
    device_.reset();
    node_.reset();
    return false;
  }
  device_thread_ = std::thread([this] { device_->listen_after_bind(); });
  node_thread_ = std::thread([this] { node_->listen_after_bind(); });
  // A stop() before the listen loop runs is lost and the loop would never end: wait for both.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((!device_->is_running() || !node_->is_running()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ManagementServer::Stop() {
  if (device_) device_->stop();
  if (node_) node_->stop();
  if (device_thread_.joinable()) device_thread_.join();
  if (node_thread_.joinable()) node_thread_.join();
}

void ManagementServer::SetDevopsInfo(Canned reply) {
  std::lock_guard lock(mutex_);
  devops_ = std::move(reply);
}
void ManagementServer::SetVersion(Canned reply) {
  std::lock_guard lock(mutex_);
  version_ = std::move(reply);
}
void ManagementServer::SetNodeInfo(Canned reply) {
  std::lock_guard lock(mutex_);
  node_info_ = std::move(reply);
}
void ManagementServer::SetTactics(Canned reply) {
  std::lock_guard lock(mutex_);
  tactics_ = std::move(reply);
}
void ManagementServer::OnRequest(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

Canned ManagementServer::Reply(int which) const {
  std::lock_guard lock(mutex_);
  switch (which) {
    case kDevops:
      return devops_;
    case kVersion:
      return version_;
    case kNodeInfo:
      return node_info_;
    default:
      return tactics_;
  }
}

void ManagementServer::Record(RecordedRequest request) {
  std::function<void(const RecordedRequest&)> observer;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    observer = observer_;
  }
  arrived_.notify_all();
  if (observer) observer(request);
}

std::vector<RecordedRequest> ManagementServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> ManagementServer::RequestsTo(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.path.compare(0, prefix.size(), prefix) == 0) out.push_back(r);
  return out;
}

bool ManagementServer::WaitFor(std::string_view prefix, std::size_t count,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_)
      if (r.path.compare(0, prefix.size(), prefix) == 0) ++n;
    return n >= count;
  });
}

void ManagementServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace monitor::sim
