// A plain HTTP/1.1 client exchange on Boost.Beast: one io_context, one stream and one
// connection per call, run on the calling thread, nothing shared or reused.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace monitor::platform::http {

// Reply bodies beyond this are a read failure unless Options says less.
inline constexpr std::size_t kMaxReplyBody = 4u << 20;
// A reply whose status line and headers exceed this fails as a whole.
inline constexpr std::size_t kMaxReplyHeader = 64u << 10;

// The error of an exchange that was cancelled (Options::cancel), and the text that names a
// deadline or time-out in any error: callers may search for it to tell a silent peer.
inline constexpr char kCancelled[] = "cancelled";
inline constexpr char kDeadlineExceeded[] = "deadline exceeded";

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string host;    // IPv4 or IPv6 address (no brackets), or a name looked up under the connect deadline
  std::uint16_t port = 0;
  std::string target;  // path as sent
  std::vector<std::pair<std::string, std::string>>
      headers;                      // in order, beyond Host/Content-Length/User-Agent
  std::optional<std::string> body;  // none: no body and no Content-Length; empty: "Content-Length: 0"
};

struct Options {
  // Connect time-out; none: wait as long as the system does.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Absolute deadline for the whole exchange (connect, send, headers, body); none: no deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool read_body = true;                   // false: the body is left unread and the connection closed
  std::size_t body_limit = kMaxReplyBody;  // reply bodies beyond this are a read failure
  // Set from another thread: the exchange ends within a few tens of milliseconds, its
  // connection closed, with the error kCancelled. None: not cancellable.
  const std::atomic<bool>* cancel = nullptr;
  bool use_env_proxy = false;  // honour HTTP_PROXY/http_proxy and NO_PROXY/no_proxy (platform/proxy.h)
  std::string user_agent;      // the User-Agent header's value
  // The connection's own address (an IP address, no brackets): a peer that checks who asks
  // sees this one. Empty: the system's choice.
  std::string local_address;
};

struct Response {
  int status = 0;
  std::string body;                       // as far as it was read
  std::optional<std::string> body_error;  // the body read failed part-way (deadline, reset, too large)
  // On failure: it never left this host for want of its own resources (no descriptor, no
  // memory, no thread), as opposed to a peer that failed or did not answer.
  bool local_failure = false;
};

// ok(): a response arrived (its body may still have failed: body_error); otherwise error
// is the transport failure's text (and value.local_failure says whether it was ours). Throws
// nothing.
Result<Response> Exchange(const Request& request, const Options& options);

// The exchanges made since the last TakeTally (by any thread), and how many of them failed for
// want of this host's own resources: an agent whose every exchange fails so is out of work,
// one whose peer fails is not.
struct Tally {
  std::int64_t exchanges = 0;
  std::int64_t local_failures = 0;
  std::string last_local_failure;  // the error text of the last of them
};
Tally TakeTally();

// Reads a reply from bytes that arrive in the given pieces, followed by the end of the stream,
// with the same parser, limits and outcomes as the reply of Exchange (whose read it shares).
Result<Response> ParseReply(const std::vector<std::string_view>& pieces, bool read_body = true);

}  // namespace monitor::platform::http
