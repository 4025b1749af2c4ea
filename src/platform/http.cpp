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
#include <cstdlib>
#include <limits>

#include "platform/progress.h"
#include "platform/text.h"

namespace monitor::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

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
  return !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

std::string HostPort(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::optional<asio::ip::address> ParseAddress(std::string_view host) {
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  auto address = ParseAddress(host);
  return address && address->is_loopback();
}

// "a.b.c.d/len" or "v6/len"; false when the entry is not a range or the host not an address.
bool InRange(std::string_view range, const asio::ip::address& host, bool& is_range) {
  auto slash = range.find('/');
  is_range = slash != std::string_view::npos;
  if (!is_range) return false;
  auto net = ParseAddress(range.substr(0, slash));
  std::string bits_text(range.substr(slash + 1));
  char* end = nullptr;
  long bits = std::strtol(bits_text.c_str(), &end, 10);
  if (!net || bits_text.empty() || *end != '\0' || net->is_v4() != host.is_v4()) return false;
  auto bytes_of = [](const asio::ip::address& a) {
    std::vector<unsigned char> out;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  auto n = bytes_of(*net), h = bytes_of(host);
  if (bits < 0 || static_cast<std::size_t>(bits) > n.size() * 8) return false;
  for (std::size_t i = 0; i < n.size() && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((n[i] & mask) != (h[i] & mask)) return false;
  }
  return true;
}

bool Excluded(std::string_view host_in, std::uint16_t port, std::string_view no_proxy) {
  std::string host = Lower(host_in);
  auto host_address = ParseAddress(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    std::string entry = Lower(Trim(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool is_range = false;
    if (host_address && InRange(entry, *host_address, is_range)) return true;
    if (is_range) continue;
    // An optional ":port" ([v6]:port for addresses in brackets).
    std::string entry_host = entry;
    std::optional<std::uint16_t> entry_port;
    auto colon = entry.rfind(':');
    bool bracketed = !entry.empty() && entry.front() == '[';
    if (colon != std::string::npos && (bracketed ? entry[colon - 1] == ']' : entry.find(':') == colon)) {
      entry_host = entry.substr(0, colon);
      int p = std::atoi(entry.c_str() + colon + 1);
      if (p > 0 && p <= 65535) entry_port = static_cast<std::uint16_t>(p);
    }
    if (bracketed && entry_host.size() >= 2 && entry_host.back() == ']')
      entry_host = entry_host.substr(1, entry_host.size() - 2);
    if (entry_port && *entry_port != port) continue;
    if (auto entry_address = ParseAddress(entry_host)) {
      if (host_address && *host_address == *entry_address) return true;
      continue;
    }
    if (entry_host.rfind("*.", 0) == 0) entry_host.erase(0, 1);
    if (entry_host.empty()) continue;
    if (entry_host.front() == '.') {
      // ".example.com": subdomains only.
      if (host.size() > entry_host.size() && host.ends_with(entry_host)) return true;
    } else if (host == entry_host || host.ends_with("." + entry_host)) {
      return true;
    }
  }
  return false;
}

ProxyDecision ParseProxy(std::string_view value) {
  std::string text(Trim(value));
  std::string scheme = "http";
  auto sep = text.find("://");
  std::string rest = text;
  if (sep != std::string::npos) {
    scheme = Lower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  auto bad = [&](const std::string& why) {
    return ProxyDecision{std::nullopt, "proxy " + text + ": " + why};
  };
  if (scheme != "http") return bad("unsupported proxy scheme \"" + scheme + "\"");
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return bad("bad address");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return bad("bad address");
      port_text = authority.substr(close + 2);
    }
  } else if (auto colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("no host");
  std::uint16_t port = 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit))
      return bad("bad port");
    int p = std::atoi(port_text.c_str());
    if (p <= 0 || p > 65535) return bad("bad port");
    port = static_cast<std::uint16_t>(p);
  }
  return ProxyDecision{Proxy{host, port}, std::nullopt};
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
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "deadline exceeded";
  return ec.message();
}

constexpr auto kCancelPoll = std::chrono::milliseconds(20);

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

// The reply read of every exchange, whatever the bytes come from: read_header and read_body
// fill the parser from the stream and give the read's error.
// head is what was read before: the status line, and what came with it.
template <class ReadHeader, class ReadBody, class Cancelled>
Result ReadReply(std::string head, ReadHeader read_header, ReadBody read_body, bool want_body,
                 std::size_t body_limit, const std::string& peer, Cancelled cancelled) {
  Result result;
  CompleteStatusLine(head);
  beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(head.size()), asio::buffer(head)));
  ReplyParser parser;
  parser.header_limit(kMaxReplyHeader);
  // A declared length is judged after the header, so that an oversized reply still tells its
  // status; chunked and close-delimited bodies are held to the cap as they arrive.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  if (error_code ec = read_header(buffer, parser)) {
    result.error = cancelled() ? "cancelled" : "read reply from " + peer + ": " + ErrorText(ec);
    return result;
  }

  // The parser takes any three digits; a code below 100 is no status at all.
  if (parser.get().result_int() < 100) {
    result.error = "read reply from " + peer + ": bad status";
    return result;
  }

  Response response;
  response.status = static_cast<int>(parser.get().result_int());
  if (want_body && !parser.is_done()) {
    auto declared = parser.content_length();
    if (declared && *declared > body_limit) {
      response.body_error = "reply body of " + std::to_string(*declared) + " bytes exceeds the limit of " +
                            std::to_string(body_limit) + " bytes";
    } else {
      parser.body_limit(body_limit);
      error_code ec = read_body(buffer, parser);
      if (ec == beast::http::error::body_limit) {
        response.body_error = "reply body exceeds the limit of " + std::to_string(body_limit) + " bytes";
      } else if (cancelled() && ec) {
        response.body_error = "cancelled";
      } else if (ec) {
        response.body_error = "read reply body from " + peer + ": " + ErrorText(ec);
      }
    }
  }
  if (want_body) response.body = std::move(parser.get().body());
  result.response = std::move(response);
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

}  // namespace

ProxyEnvironment ProxyEnvironmentFromProcess() {
  auto first = [](const char* a, const char* b) {
    for (const char* name : {a, b}) {
      const char* v = std::getenv(name);
      if (v && *v) return std::string(v);
    }
    return std::string();
  };
  return {first("HTTP_PROXY", "http_proxy"), first("NO_PROXY", "no_proxy")};
}

ProxyDecision ChooseProxy(std::string_view host, std::uint16_t port, const ProxyEnvironment& env) {
  if (Trim(env.http_proxy).empty() || IsLoopback(host) || Excluded(host, port, env.no_proxy)) return {};
  return ParseProxy(env.http_proxy);
}

Result Exchange(const Request& request, const Options& options) {
  Result result;
  if (auto invalid = CheckRequest(request)) {
    result.error = *invalid;
    return result;
  }
  const auto start = Clock::now();
  if (options.deadline && *options.deadline <= start) {
    result.error = "deadline exceeded";
    return result;
  }
  // Without a deadline the exchange is no bounded wait, and is judged as work.
  std::optional<progress::BoundedWait> bounded;
  if (options.deadline) bounded.emplace(*options.deadline - start);

  std::string connect_host = request.host;
  std::uint16_t connect_port = request.port;
  std::string target = request.target;
  if (options.use_env_proxy) {
    ProxyDecision decision = ChooseProxy(request.host, request.port, ProxyEnvironmentFromProcess());
    if (decision.error) {
      result.error = *decision.error;
      return result;
    }
    if (decision.proxy) {
      connect_host = decision.proxy->host;
      connect_port = decision.proxy->port;
      target = "http://" + HostPort(request.host, request.port) + request.target;
    }
  }
  const std::string peer = HostPort(connect_host, connect_port);

  std::optional<Clock::time_point> connect_deadline = options.deadline;
  if (options.connect_timeout) {
    auto limit = start + *options.connect_timeout;
    connect_deadline = connect_deadline ? std::min(*connect_deadline, limit) : limit;
  }

  asio::io_context io;
  error_code ec;

  // Addresses are used as they are; a name (only a proxy's, in practice) is looked up with
  // the connect deadline bounding the wait.
  std::vector<tcp::endpoint> endpoints;
  if (auto address = ParseAddress(connect_host)) {
    endpoints.emplace_back(*address, connect_port);
  } else {
    tcp::resolver resolver(io);
    asio::steady_timer timer(io);
    bool timed_out = false;
    if (connect_deadline) {
      timer.expires_at(*connect_deadline);
      timer.async_wait([&](error_code e) {
        if (!e) {
          timed_out = true;
          resolver.cancel();
        }
      });
    }
    resolver.async_resolve(connect_host, std::to_string(connect_port),
                           [&](error_code e, tcp::resolver::results_type r) {
                             ec = e;
                             for (const auto& entry : r) endpoints.push_back(entry.endpoint());
                             timer.cancel();
                           });
    RunOne(io);
    if (ec || endpoints.empty()) {
      result.error = "look up " + connect_host + ": " + (timed_out ? "deadline exceeded" : ErrorText(ec));
      return result;
    }
  }

  beast::tcp_stream stream(io);
  if (connect_deadline) {
    stream.expires_at(*connect_deadline);
  } else {
    stream.expires_never();
  }
  const std::atomic<bool>* cancel = options.cancel;
  auto cancelled = [&] { return cancel != nullptr && cancel->load(); };
  stream.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { ec = e; });
  RunOne(io, cancel, &stream);
  if (ec) {
    result.error = cancelled() ? "cancelled" : "connect " + peer + ": " + ErrorText(ec);
    return result;
  }

  if (options.deadline) {
    stream.expires_at(*options.deadline);
  } else {
    stream.expires_never();
  }

  const std::string wire = Serialize(request, target, options.user_agent);
  asio::async_write(stream, asio::buffer(wire), [&](error_code e, std::size_t) { ec = e; });
  RunOne(io, cancel, &stream);
  if (ec) {
    result.error = cancelled() ? "cancelled" : "send request to " + peer + ": " + ErrorText(ec);
    return result;
  }

  // The status line first, to complete a bare one; what came with it goes on to the parser.
  std::string head;
  asio::async_read_until(stream, asio::dynamic_buffer(head, kMaxReplyHeader), "\r\n",
                         [&](error_code e, std::size_t) { ec = e; });
  RunOne(io, cancel, &stream);
  if (cancelled() && ec) {
    result.error = "cancelled";
    return result;
  }
  if (ec == beast::error::timeout) {
    result.error = "read reply from " + peer + ": " + ErrorText(ec);
    return result;
  }
  // Any other failure (the peer closed, a line past the header limit) the parser meets again
  // and names as it always does.
  auto read_header = [&](beast::flat_buffer& buffer, ReplyParser& parser) {
    beast::http::async_read_header(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    RunOne(io, cancel, &stream);
    return ec;
  };
  auto read_body = [&](beast::flat_buffer& buffer, ReplyParser& parser) {
    beast::http::async_read(stream, buffer, parser, [&](error_code e, std::size_t) { ec = e; });
    RunOne(io, cancel, &stream);
    return ec;
  };
  result = ReadReply(std::move(head), read_header, read_body, options.read_body, options.body_limit, peer,
                     cancelled);
  stream.socket().close(ec);
  return result;
}

Result ParseReply(const std::vector<std::string_view>& pieces, bool read_body) {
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
