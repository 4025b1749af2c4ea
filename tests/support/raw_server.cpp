/*
 * Accepts TCP connections on one thread and runs the test's handler for each on a worker thread,
 * which closes the socket once the handler returns. The waits in RawConnection and in the accept
 * loop run in short slices, so that a stop flag shared by them all is noticed quickly. Stop raises
 * that flag, then joins the acceptor and the workers, so it returns only after the running
 * handlers have. SplitRequest uses no socket: it takes apart bytes already read.
 */
#include "support/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace monitor::testing {
namespace {

using Clock = std::chrono::steady_clock;

int PollFor(int fd, short events, std::chrono::milliseconds wait) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count()));
}

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 0x7F would be where char is signed.
std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string RawConnection::ReadRequest(std::chrono::milliseconds limit) {
  std::string data;
  auto end = Clock::now() + limit;
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  char buf[65536];
  while (Clock::now() < end && !stopping_) {
    // Bytes read past the declared body are returned too, not cut off.
    if (head_end != std::string::npos && data.size() >= want) return data;
    if (PollFor(fd_, POLLIN, std::chrono::milliseconds(20)) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return {};
    data.append(buf, static_cast<std::size_t>(n));
    // Searches all the data so far, so a blank line split between two reads is still found.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string head = LowerCase(data.substr(0, head_end));
      std::size_t length = 0;
      // The leading line break ties the match to the start of a header line; it and
      // "content-length:" make the 17 characters skipped. Without the header the body length stays
      // 0.
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
      // With the blank line at offset 40 and Content-Length 5, the request is complete at 40 + 4 +
      // 5 = 49 bytes.
      want = head_end + 4 + length;
    }
  }
  // Checked once more because the last bytes may have come just as the time ran out or the server
  // stopped.
  return head_end != std::string::npos && data.size() >= want ? data : std::string();
}

bool RawConnection::Send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the
    // whole test process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void RawConnection::Hold(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < end && !stopping_) {
    // Whatever the peer sends meanwhile is read and dropped; 0 from recv is its orderly close.
    if (PollFor(fd_, POLLIN, std::chrono::milliseconds(20)) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0)
      return;
  }
}

bool RawConnection::Pause(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_;
}

void RawConnection::Reset() {
  // Lingering for zero seconds makes the later close send a reset. That close is the worker's,
  // after the handler returns, so the handler should return soon after this call.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RD);
}

std::string RawConnection::PeerAddress() const {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  char text[INET_ADDRSTRLEN] = "";
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr)
    return {};
  return text;
}

RawServer::RawServer(Handler handler, const std::string& address) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back below.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("raw server cannot listen on " + address);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last, since the loop uses the listening socket at once.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

RawServer::~RawServer() {
  Stop();
}

void RawServer::AcceptLoop() {
  while (!stopping_) {
    if (PollFor(listen_fd_, POLLIN, std::chrono::milliseconds(20)) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    // Only workers that have set done are joined, so accepting never waits for a handler still
    // running.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // Shared between the thread and its Worker entry, because entries move when the vector grows
    // or is pruned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          RawConnection connection(fd, stopping_);
                          handler_(connection);
                          ::close(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void RawServer::Stop() {
  stopping_ = true;
  // The acceptor goes first: after this join no new worker can be added to the list.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  // With the descriptor cleared and the workers swapped out, a second Stop, such as the
  // destructor's, finds nothing left to do.
  listen_fd_ = -1;
}

WireRequest SplitRequest(const std::string& bytes) {
  WireRequest out;
  auto head_end = bytes.find("\r\n\r\n");
  // Without a blank line head_end is npos, so the whole input counts as head and the body stays
  // empty.
  std::string head = bytes.substr(0, head_end);
  if (head_end != std::string::npos) out.body = bytes.substr(head_end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    auto eol = head.find("\r\n", pos);
    std::string line = head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
    if (first) {
      out.request_line = line;
      first = false;
    } else {
      out.header_lines.push_back(line);
    }
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  std::sort(out.header_lines.begin(), out.header_lines.end());
  return out;
}

}  // namespace monitor::testing
