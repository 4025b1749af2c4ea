// A TCP server that speaks whatever a test makes it speak: for replies no real HTTP server
// would give (silence, a trickled body, a reset, a body past the cap) and for seeing the
// request bytes exactly as they arrived.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace monitor::testing {

class RawConnection {
 public:
  RawConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Reads one request: the head up to the blank line and a body of its Content-Length.
  // Empty when the peer closed first or nothing came within limit.
  std::string ReadRequest(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool Send(const std::string& bytes);
  // Waits until the server stops or the peer closes, for at most limit.
  void Hold(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sleeps for d unless the server stops first; false when it stopped.
  bool Pause(std::chrono::milliseconds d);
  // Closes with a TCP reset instead of an orderly end.
  void Reset();
  // The peer's IPv4 address, dotted.
  std::string PeerAddress() const;

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

class RawServer {
 public:
  using Handler = std::function<void(RawConnection&)>;
  // Listens on address at an ephemeral port; each connection gets handler on a thread of its own.
  explicit RawServer(Handler handler, const std::string& address = "127.0.0.1");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  int Connections() const { return connections_.load(); }
  void Stop();

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  // Each connection's thread, and whether it has finished: finished ones are joined as new
  // connections come, so a long-running server holds only the threads still serving.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
};

// The request line and the header lines of a request, the header lines sorted (their order
// on the wire carries no meaning), and the body.
struct WireRequest {
  std::string request_line;
  std::vector<std::string> header_lines;
  std::string body;
};
WireRequest SplitRequest(const std::string& bytes);

}  // namespace monitor::testing
