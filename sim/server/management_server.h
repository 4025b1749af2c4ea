// The simulated management server: answers every endpoint the agent uses on two ports,
// records every request it receives, and can be given the replies of the queries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace monitor::sim {

struct RecordedRequest {
  std::uint16_t port = 0;  // the port it arrived on
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;  // always empty for a GET: the HTTP library reads no GET body (its Content-Length stays)
  // The value of the first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct Canned {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};  // before the reply is sent
};

class ManagementServer {
 public:
  ManagementServer();
  ~ManagementServer();
  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  // Listens on address at the two ports (0: an ephemeral port each), never beside another
  // listener of the same port. False on failure, with start_error() saying why.
  bool Start(const std::string& address = "127.0.0.1", std::uint16_t device_port = 0,
             std::uint16_t node_port = 0);
  const std::string& start_error() const { return start_error_; }
  void Stop();
  std::uint16_t device_port() const { return device_port_; }
  std::uint16_t node_port() const { return node_port_; }

  // Replies of the queries; the senders' endpoints always answer 200.
  void SetDevopsInfo(Canned reply);
  void SetVersion(Canned reply);
  void SetNodeInfo(Canned reply);
  void SetTactics(Canned reply);
  // Called for every request after it was recorded (for printing, logging).
  void OnRequest(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> Requests() const;
  // The requests whose path starts with prefix, in order of arrival.
  std::vector<RecordedRequest> RequestsTo(std::string_view prefix) const;
  // Waits until at least count requests with that path prefix arrived, for at most limit.
  bool WaitFor(std::string_view prefix, std::size_t count, std::chrono::milliseconds limit) const;
  void ClearRequests();

 private:
  struct Replies;
  void Record(RecordedRequest request);
  Canned Reply(int which) const;

  std::unique_ptr<httplib::Server> device_;
  std::unique_ptr<httplib::Server> node_;
  std::thread device_thread_;
  std::thread node_thread_;
  std::uint16_t device_port_ = 0;
  std::uint16_t node_port_ = 0;
  std::string start_error_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedRequest> requests_;
  Canned devops_, version_, node_info_, tactics_;
  std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace monitor::sim
