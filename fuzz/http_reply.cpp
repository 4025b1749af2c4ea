// The HTTP reply reader (status line, header fields, declared lengths, chunks, a body that
// runs to the end of the stream). The input is read twice:
//  - as the bytes of a reply: read whole and read in pieces (as a socket hands them over),
//    the outcome is the same (failure, or status and body); a reply read has a three-digit
//    status and a body within the cap;
//  - as choices that build a well-formed reply (a status line with or without a reason, any
//    framing, chunk sizes and extensions, header fields, pieces): it reads back to the status
//    and the body it was built with.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "platform/http.h"

namespace monitor::fuzz {
namespace {

using platform::http::ParseReply;
using Result = platform::Result<platform::http::Response>;

// Characters a header name or a chunk extension may not hold.
constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";

// Bytes as C escapes, for a failure's message.
std::string Escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string Describe(const Result& r) {
  if (!r.ok()) return "error: " + *r.error;
  return "status " + std::to_string(r.value.status) + ", body " + std::to_string(r.value.body.size()) +
         " bytes, body error: " + r.value.body_error.value_or("-");
}

// The same outcome: a failure is a failure (the parser names the first fault it has seen, so
// the text may differ with the pieces), a reply has the same status and, read whole, body.
bool Same(const Result& a, const Result& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return true;
  if (a.value.status != b.value.status) return false;
  if (a.value.body_error.has_value() != b.value.body_error.has_value()) return false;
  return a.value.body_error || a.value.body == b.value.body;
}

// Cuts text at the points the choices give.
std::vector<std::string_view> Pieces(std::string_view text, Bytes& in) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::size_t n = 1 + in.Below(text.size() < 64 ? text.size() : 64);
    if (in.empty()) n = text.size();
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

void CheckBytes(std::string_view bytes, Bytes& in) {
  for (bool read_body : {true, false}) {
    Result whole = ParseReply({bytes}, read_body);
    Bytes cuts = in;
    Result cut = ParseReply(Pieces(bytes, cuts), read_body);
    FUZZ_CHECK(Same(whole, cut), "whole: %s\ncut: %s", Describe(whole).c_str(), Describe(cut).c_str());
    if (!whole.ok()) continue;
    FUZZ_CHECK(whole.value.status >= 100 && whole.value.status <= 999, "%d", whole.value.status);
    FUZZ_CHECK(whole.value.body.size() <= platform::http::kMaxReplyBody);
    if (!read_body) FUZZ_CHECK(whole.value.body.empty() && !whole.value.body_error);
  }
}

void CheckBuilt(Bytes& in) {
  const int status = 100 + static_cast<int>(in.Below(900));
  // 1xx, 204 and 304 replies have no body whatever their header says.
  const bool bodiless = status < 200 || status == 204 || status == 304;
  std::string body = bodiless ? std::string() : in.Text(200);
  // One draw on the input per statement, so that every compiler reads it in the same order.
  std::string reply = in.Byte() % 2 ? "HTTP/1.1 " : "HTTP/1.0 ";
  reply += std::to_string(status);
  if (in.Below(4) != 0) {  // else a bare status line, no blank and no reason after the code
    reply += ' ';
    reply += in.Plain(12);
  }
  reply += "\r\n";
  for (std::size_t n = in.Below(4); n > 0; --n) {
    reply += "X-" + in.Plain(8, kSeparators) + ":";
    reply += std::string(in.Below(3), ' ');
    reply += in.Plain(20) + "\r\n";
  }
  const std::size_t framing = bodiless ? 0 : in.Below(3);
  if (framing == 0) {
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else if (framing == 1) {
    reply += "Transfer-Encoding: chunked\r\n\r\n";
    std::string_view rest = body;
    while (!rest.empty()) {
      std::size_t n = 1 + in.Below(rest.size());
      char size[32];
      std::snprintf(size, sizeof size, in.Byte() % 2 ? "%zx" : "%zX", n);
      reply += size;
      if (in.Below(4) == 0) reply += ";ext=v" + in.Plain(5, kSeparators);
      reply += "\r\n" + std::string(rest.substr(0, n)) + "\r\n";
      rest.remove_prefix(n);
    }
    reply += "0\r\n";
    if (in.Below(4) == 0) reply += "X-Trailer:" + in.Plain(6) + "\r\n";
    reply += "\r\n";
  } else {
    reply += "Connection: close\r\n\r\n" + body;  // runs to the end of the stream
  }
  Result got = ParseReply(Pieces(reply, in));
  FUZZ_CHECK(got.ok(), "%s\n%s", Escaped(reply).c_str(), got.error.value_or("").c_str());
  FUZZ_CHECK(got.value.status == status && !got.value.body_error && got.value.body == body, "%s\n%s",
             Escaped(reply).c_str(), Describe(got).c_str());
}

}  // namespace
}  // namespace monitor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace monitor;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::Bytes cuts(data, size);
  fuzz::CheckBytes(bytes, cuts);
  fuzz::Bytes in(data, size);
  fuzz::CheckBuilt(in);
  return 0;
}
