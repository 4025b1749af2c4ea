// Every exchange runs its own io_context on the calling thread. Only the asynchronous
// operations honour tcp_stream's expiry, so connect, write and both reads are async.
#include "platform/http.h"

// Asio's handler recycling uses atomic_thread_fence, which ThreadSanitizer cannot model. Each
// io_context here lives on one thread only, so no fence ever orders anything between threads.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/background.h"
#include "platform/context.h"
#include "platform/progress.h"
#include "platform/proxy.h"
#include "platform/text.h"

namespace monitor::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Header names go out as a standard client writes them: "cache-control" as "Cache-Control".
std::string CanonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

bool IsValidValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool IsValidTarget(std::string_view target) {
  return !target.empty() && !HasBlankOrControl(target);
}

std::string HostPort(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// "HTTP/1.1 200" with no blank and no reason after the code: common clients take it, the
// parser does not. Gives the line its blank; any other start is left to the parser.
void CompleteStatusLine(std::string& head) {
  constexpr std::size_t kBare = 12;  // "HTTP/1.1 200"
  if (head.size() < kBare + 2 || head.compare(kBare, 2, "\r\n") != 0 || head.compare(0, 5, "HTTP/") != 0)
    return;
  auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(head[i])) != 0; };
  if (digit(5) && head[6] == '.' && digit(7) && head[8] == ' ' && digit(9) && digit(10) && digit(11))
    head.insert(kBare, 1, ' ');
}

std::string ErrorText(const error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return kDeadlineExceeded;
  return ec.message();
}

// Runs the io_context until the operation just started has completed. A cancel request
// closes the connection, which ends the operation with operation_aborted.
void RunOne(asio::io_context& io, const std::atomic<bool>* cancel = nullptr,
            beast::tcp_stream* stream = nullptr) {
  io.restart();
  if (cancel == nullptr) {
    io.run();
    return;
  }
  bool closed = false;
  while (!io.stopped()) {
    io.run_for(kCancelPoll);
    if (!closed && cancel->load() && stream != nullptr) {
      stream->cancel();
      closed = true;
    }
  }
}

std::string Serialize(const Request& request, const std::string& target, const std::string& user_agent) {
  std::string out = request.method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + HostPort(request.host, request.port) + "\r\n";
  out += "User-Agent: " + user_agent + "\r\n";
  if (request.body) out += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  for (const auto& [name, value] : request.headers) out += CanonicalName(name) + ": " + value + "\r\n";
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

std::optional<std::string> CheckRequest(const Request& request) {
  if (!IsToken(request.method)) return "invalid method \"" + request.method + "\"";
  if (!IsValidTarget(request.target)) return "invalid request target";
  if (request.host.empty() || !IsValidTarget(request.host)) return "invalid host";
  if (request.port == 0) return "invalid port 0";
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsValidValue(value)) return "invalid header field \"" + name + "\"";
  }
  return std::nullopt;
}

using ReplyParser = beast::http::response_parser<beast::http::string_body>;

std::string ReadReplyError(const std::string& peer, std::string_view why) {
  return "read reply from " + peer + ": " + std::string(why);
}

std::string Bytes(std::uint64_t count) {
  return std::to_string(count) + " bytes";
}

Result<Response> Failed(std::string error) {
  return {{}, std::move(error)};
}

// Errors of this host's own resources, met where the exchange makes its socket.
bool LocalError(const error_code& ec) {
  using boost::system::errc::errc_t;
  return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
         ec == errc_t::not_enough_memory || ec == errc_t::no_buffer_space;
}

Result<Response> FailedLocally(std::string error) {
  Result<Response> out = Failed(std::move(error));
  out.value.local_failure = true;
  return out;
}

// The body after the header, within the limit. Its failure goes beside the status: the reply
// still counts as a response.
template <class ReadBody, class Cancelled>
void ReadBodyInto(Response& response, ReplyParser& parser, beast::flat_buffer& buffer, ReadBody read_body,
                  std::size_t body_limit, const std::string& peer, Cancelled cancelled) {
  auto declared = parser.content_length();
  if (declared && *declared > body_limit) {
    response.body_error = "reply body of " + Bytes(*declared) + " exceeds the limit of " + Bytes(body_limit);
    return;
  }
  parser.body_limit(body_limit);
  error_code ec = read_body(buffer, parser);
  if (ec == beast::http::error::body_limit) {
    response.body_error = "reply body exceeds the limit of " + Bytes(body_limit);
  } else if (cancelled() && ec) {
    response.body_error = kCancelled;
  } else if (ec) {
    response.body_error = "read reply body from " + peer + ": " + ErrorText(ec);
  }
}

// The reply read of every exchange, whatever the bytes come from: read_header and read_body
// fill the parser from the stream and give the read's error.
// head is what was read before: the status line, and what came with it.
template <class ReadHeader, class ReadBody, class Cancelled>
Result<Response> ReadReply(std::string head, ReadHeader read_header, ReadBody read_body, bool want_body,
                           std::size_t body_limit, const std::string& peer, Cancelled cancelled) {
  CompleteStatusLine(head);
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(head.size()), asio::buffer(head)));
  ReplyParser parser;
  parser.header_limit(kMaxReplyHeader);
  // A declared length is judged after the header, so that an oversized reply still tells its
  // status; chunked and close-delimited bodies are held to the cap as they arrive.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (error_code ec = read_header(buffer, parser)) {
    return Failed(cancelled() ? kCancelled : ReadReplyError(peer, ErrorText(ec)));
  }

  // The parser takes any three digits; a code below 100 is no status at all.
  if (parser.get().result_int() < 100) return Failed(ReadReplyError(peer, "bad status"));

  Result<Response> result;
  result.value.status = static_cast<int>(parser.get().result_int());
  if (want_body && !parser.is_done())
    ReadBodyInto(result.value, parser, buffer, read_body, body_limit, peer, cancelled);
  if (want_body) result.value.body = std::move(parser.get().body());
  return result;
}

// A synchronous read stream over pieces of bytes, one piece (or what fits) per read, then
// the end of the stream.
class PieceStream {
 public:
  explicit PieceStream(const std::vector<std::string_view>& pieces) : pieces_(pieces) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) ++next_, offset_ = 0;
    if (next_ == pieces_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    std::string_view piece = pieces_[next_].substr(offset_);
    std::size_t n = asio::buffer_copy(buffers, asio::buffer(piece.data(), piece.size()));
    offset_ += n;
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  const std::vector<std::string_view>& pieces_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// Where the request goes: the host itself, or the proxy with the absolute URL as target.
struct Route {
  std::string host;
  std::uint16_t port = 0;
  std::string target;
};

Result<Route> RouteOf(const Request& request, bool use_env_proxy) {
  Result<Route> route{{request.host, request.port, request.target}, std::nullopt};
  if (!use_env_proxy) return route;
  Result<std::optional<Proxy>> proxy = ChooseProxy(request.host, request.port, ProxyEnvironmentFromProcess());
  if (!proxy.ok()) {
    route.error = std::move(proxy.error);
  } else if (proxy.value) {
    route.value = {proxy.value->host, proxy.value->port,
                   "http://" + HostPort(request.host, request.port) + request.target};
  }
  return route;
}

// The earlier of the exchange's deadline and the connect time-out.
std::optional<Clock::time_point> ConnectDeadline(const Options& options, Clock::time_point start) {
  std::optional<Clock::time_point> deadline = options.deadline;
  if (options.connect_timeout) {
    auto limit = start + *options.connect_timeout;
    deadline = deadline ? std::min(*deadline, limit) : limit;
  }
  return deadline;
}

// Addresses are used as they are; a name (only a proxy's, in practice) is looked up with the
// connect deadline bounding the wait.
Result<std::vector<tcp::endpoint>> Endpoints(const std::string& host, std::uint16_t port,
                                             std::optional<Clock::time_point> deadline) {
  Result<std::vector<tcp::endpoint>> out;
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    out.value.emplace_back(address, port);
    return out;
  }
  // The system's resolver cannot be cut (a silent name server holds it for its own time-outs):
  // it runs on a thread of its own, and a look-up past the deadline is left to end there
  // while its result is dropped.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    error_code ec;
    std::vector<tcp::endpoint> found;
  };
  auto lookup = std::make_shared<Lookup>();
  Result<std::thread> started = StartThread([lookup, host, port] {
    namespace ops = asio::detail::socket_ops;
    asio::detail::addrinfo_type hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;  // as Asio's resolver asks by default
    asio::detail::addrinfo_type* list = nullptr;
    error_code e;
    ops::getaddrinfo(host.c_str(), std::to_string(port).c_str(), hints, &list, e);
    std::vector<tcp::endpoint> found;
    for (auto* entry = list; entry != nullptr; entry = entry->ai_next) {
      if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), entry->ai_addr,
                  std::min<std::size_t>(entry->ai_addrlen, endpoint.capacity()));
      found.push_back(endpoint);
    }
    if (list != nullptr) ops::freeaddrinfo(list);
    std::lock_guard lock(lookup->mutex);
    lookup->ec = e;
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->done_cv.notify_all();
  });
  // This host's own failure, as the io_context's would be.
  if (!started.ok()) throw std::runtime_error("look up " + host + ": " + *started.error);
  started.value.detach();
  std::unique_lock lock(lookup->mutex);
  auto done = [&] { return lookup->done; };
  if (deadline) {
    lookup->done_cv.wait_until(lock, *deadline, done);
  } else {
    lookup->done_cv.wait(lock, done);
  }
  if (!lookup->done) {
    out.error = "look up " + host + ": " + kDeadlineExceeded;
  } else if (lookup->ec || lookup->found.empty()) {
    out.error = "look up " + host + ": " + ErrorText(lookup->ec);
  } else {
    out.value = std::move(lookup->found);
  }
  return out;
}

void ExpireAt(beast::tcp_stream& stream, std::optional<Clock::time_point> deadline) {
  if (deadline) {
    stream.expires_at(*deadline);
  } else {
    stream.expires_never();
  }
}

// One exchange's connection to its peer: each step starts one operation and runs the
// io_context until it has completed (or a cancel request has closed the connection).
class Connection {
 public:
  Connection(asio::io_context& io, const std::atomic<bool>* cancel, std::string peer)
      : io_(io), stream_(io), cancel_(cancel), peer_(std::move(peer)) {}
  ~Connection() {
    error_code ec;
    stream_.socket().close(ec);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Cancelled() const { return cancel_ != nullptr && cancel_->load(); }
  const std::string& peer() const { return peer_; }
  // The connect failed for want of this host's resources.
  bool local_failure() const { return local_failure_; }

  // Within the connect deadline; the exchange's deadline holds from then on.
  Result<> Connect(const std::vector<tcp::endpoint>& endpoints,
                   std::optional<Clock::time_point> connect_deadline,
                   std::optional<Clock::time_point> deadline, const std::string& local_address) {
    ExpireAt(stream_, connect_deadline);
    error_code ec;
    if (local_address.empty() || endpoints.empty()) {
      ec = Await([&](auto done) { stream_.async_connect(endpoints, done); });
    } else {
      // Bound first, so one endpoint only: a range connect would close the bound socket.
      const tcp::endpoint self(asio::ip::make_address(local_address, ec), 0);
      const tcp::endpoint& to = endpoints.front();
      if (!ec) stream_.socket().open(to.protocol(), ec);
      if (!ec) stream_.socket().bind(self, ec);
      if (!ec) ec = Await([&](auto done) { stream_.async_connect(to, done); });
    }
    local_failure_ = LocalError(ec);
    if (ec) return StepError("connect " + peer_ + ": ", ec);
    ExpireAt(stream_, deadline);
    return {};
  }

  Result<> Send(const std::string& wire) {
    error_code ec = Await([&](auto done) { asio::async_write(stream_, asio::buffer(wire), done); });
    if (ec) return StepError("send request to " + peer_ + ": ", ec);
    return {};
  }

  // The status line first, to complete a bare one; what came with it goes on to the parser.
  // Any failure but the deadline (the peer closed, a line past the header limit) the parser
  // meets again and names as it always does.
  Result<std::string> ReadStatusLine() {
    Result<std::string> head;
    error_code ec = Await([&](auto done) {
      asio::async_read_until(stream_, asio::dynamic_buffer(head.value, kMaxReplyHeader), "\r\n", done);
    });
    if (Cancelled() && ec) {
      head.error = kCancelled;
    } else if (ec == beast::error::timeout) {
      head.error = ReadReplyError(peer_, ErrorText(ec));
    }
    return head;
  }

  error_code ReadHeader(beast::flat_buffer& buffer, ReplyParser& parser) {
    return Await([&](auto done) { beast::http::async_read_header(stream_, buffer, parser, done); });
  }

  error_code ReadBody(beast::flat_buffer& buffer, ReplyParser& parser) {
    return Await([&](auto done) { beast::http::async_read(stream_, buffer, parser, done); });
  }

 private:
  template <class Start>
  error_code Await(Start start) {
    error_code ec;
    start([&](error_code e, auto&&...) { ec = e; });
    RunOne(io_, cancel_, &stream_);
    return ec;
  }

  Result<> StepError(const std::string& step, const error_code& ec) const {
    return {Cancelled() ? kCancelled : step + ErrorText(ec)};
  }

  asio::io_context& io_;
  beast::tcp_stream stream_;
  const std::atomic<bool>* cancel_;
  std::string peer_;
  bool local_failure_ = false;
};

Result<Response> ExchangeOnce(const Request& request, const Options& options) {
  if (auto invalid = CheckRequest(request)) return Failed(*invalid);
  const auto start = Clock::now();
  if (options.deadline && *options.deadline <= start) return Failed(kDeadlineExceeded);
  // Without a deadline the exchange is no bounded wait, and is judged as work.
  std::optional<progress::BoundedWait> bounded;
  if (options.deadline) bounded.emplace(*options.deadline - start);

  Result<Route> route = RouteOf(request, options.use_env_proxy);
  if (!route.ok()) return Failed(*route.error);
  const auto connect_deadline = ConnectDeadline(options, start);

  asio::io_context io;
  auto endpoints = Endpoints(route.value.host, route.value.port, connect_deadline);
  if (!endpoints.ok()) return Failed(*endpoints.error);

  Connection connection(io, options.cancel, HostPort(route.value.host, route.value.port));
  if (auto connected =
          connection.Connect(endpoints.value, connect_deadline, options.deadline, options.local_address);
      !connected.ok())
    return connection.local_failure() ? FailedLocally(*connected.error) : Failed(*connected.error);
  if (auto sent = connection.Send(Serialize(request, route.value.target, options.user_agent)); !sent.ok())
    return Failed(*sent.error);
  auto head = connection.ReadStatusLine();
  if (!head.ok()) return Failed(*head.error);
  return ReadReply(
      std::move(head.value),
      [&](auto& buffer, auto& parser) { return connection.ReadHeader(buffer, parser); },
      [&](auto& buffer, auto& parser) { return connection.ReadBody(buffer, parser); }, options.read_body,
      options.body_limit, connection.peer(), [&] { return connection.Cancelled(); });
}

// Never destroyed: detached senders may still finish while static destructors run.
struct TallyState {
  std::mutex mutex;
  Tally tally;
};
TallyState& tally_state = *new TallyState;

void Count(const Result<Response>& result) {
  std::lock_guard lock(tally_state.mutex);
  ++tally_state.tally.exchanges;
  if (!result.ok() && result.value.local_failure) {
    ++tally_state.tally.local_failures;
    tally_state.tally.last_local_failure = *result.error;
  }
}

Result<Response> Counted(Result<Response> result) {
  Count(result);
  return result;
}

}  // namespace

Tally TakeTally() {
  std::lock_guard lock(tally_state.mutex);
  return std::exchange(tally_state.tally, Tally{});
}

Result<Response> Exchange(const Request& request, const Options& options) {
  // What cannot be had here (the io_context's descriptors, memory, the resolver's thread) is
  // thrown by Asio; it is this host's failure, not the peer's.
  try {
    return Counted(ExchangeOnce(request, options));
  } catch (const std::exception& e) {  // system_error (its own or Boost's), bad_alloc
    return Counted(FailedLocally(e.what()));
  }
}

Result<Response> ParseReply(const std::vector<std::string_view>& pieces, bool read_body) {
  PieceStream stream(pieces);
  auto read_header = [&](beast::flat_buffer& buffer, ReplyParser& parser) {
    error_code ec;
    beast::http::read_header(stream, buffer, parser, ec);
    return ec;
  };
  auto read_rest = [&](beast::flat_buffer& buffer, ReplyParser& parser) {
    error_code ec;
    beast::http::read(stream, buffer, parser, ec);
    return ec;
  };
  // As the exchange does: the status line first; a failure here the parser meets again.
  std::string head;
  error_code ec;
  asio::read_until(stream, asio::dynamic_buffer(head, kMaxReplyHeader), "\r\n", ec);
  return ReadReply(std::move(head), read_header, read_rest, read_body, kMaxReplyBody, "peer",
                   [] { return false; });
}

}  // namespace monitor::platform::http
