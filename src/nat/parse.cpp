#include "nat/parse.h"

#include <arpa/inet.h>
#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/text.h"

namespace monitor::nat::parse {

using platform::Lower;
namespace {

// Reads two bytes in network order, whatever the host's own order: 0x14 0xE7 gives 5351. The
// caller has checked that they exist.
std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  // The casts come before the shifts because a byte promotes to signed int, where a top byte of
  // 128 or more does not fit once shifted by 24.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<HttpUrl> ParseHttpUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || Lower(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  url.remove_prefix(kScheme.size());
  auto end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  // The address reader stops at a NUL: "192.0.2.6\0junk" must not pass for 192.0.2.6.
  if (platform::HasBlankOrControl(authority)) return std::nullopt;
  HttpUrl out;
  std::string_view rest = end == std::string_view::npos ? std::string_view() : url.substr(end);
  if (platform::HasBlankOrControl(rest)) return std::nullopt;
  // The path alone: what follows it is the router's text, never sent.
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (!rest.empty()) out.target = std::string(rest);
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port_text = authority.substr(close + 2);
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, out.host.c_str(), &v6) != 1) return std::nullopt;
  } else {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    in_addr v4{};
    if (inet_pton(AF_INET, out.host.c_str(), &v4) != 1) return std::nullopt;
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(), ::isdigit))
      return std::nullopt;
    int port = std::stoi(std::string(port_text));
    if (port <= 0 || port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
  }
  return out;
}

namespace {

// The host as an address's bytes, so that two spellings of one IPv6 address compare equal.
std::string HostBytes(const std::string& host) {
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char*>(&v6), 16);
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), 4);
  return {};
}

// url made absolute as miniupnpc makes a control URL (it builds no other of a service's URLs
// alike); empty for an empty url.
std::string Absolute(const IGDdatas& data, const char* url, const std::string& description_url) {
  if (url[0] == '\0') return {};
  IGDdatas copy = data;
  std::memcpy(copy.first.controlurl, url, sizeof copy.first.controlurl);
  UPNPUrls urls{};
  GetUPNPUrls(&urls, &copy, description_url.c_str(), 0);
  std::string out = urls.controlURL != nullptr ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  return out;
}

}  // namespace

bool OnHostAndPort(std::string_view url, const HttpUrl& origin) {
  auto at = ParseHttpUrl(url);
  if (!at || at->port != origin.port) return false;
  const std::string host = HostBytes(at->host);
  return !host.empty() && host == HostBytes(origin.host);
}

Service ServiceIn(const IGDdatas& data, const IGDdatas_service& service, const std::string& description_url) {
  Service out;
  out.control_url = Absolute(data, service.controlurl, description_url);
  out.service_type =
      std::string(service.servicetype, strnlen(service.servicetype, sizeof service.servicetype));
  out.scpd_url = Absolute(data, service.scpdurl, description_url);
  out.event_url = Absolute(data, service.eventsuburl, description_url);
  return out;
}

std::optional<StrayUrl> StrayUrlOf(const Service& service, const std::string& description_url) {
  auto origin = ParseHttpUrl(description_url);
  const std::pair<const char*, const std::string*> urls[] = {
      {"control URL", &service.control_url},
      {"service description URL", &service.scpd_url},
      {"event URL", &service.event_url},
  };
  for (const auto& [what, url] : urls) {
    if (url->empty() && url != &service.control_url) continue;
    if (!origin || !OnHostAndPort(*url, *origin)) return StrayUrl{what, *url};
  }
  return std::nullopt;
}

std::string UrlForLine(std::string_view url) {
  constexpr std::size_t kCap = 120;
  url = url.substr(0, url.find_first_of("?#"));
  std::string out;
  for (char c : url.substr(0, kCap)) out += c > ' ' && c < 127 ? c : '?';
  if (url.size() > kCap) out += "...";
  return out;
}

std::optional<Service> ParseRootDescription(std::string_view xml, const std::string& description_url) {
  if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  IGDdatas data{};
  parserootdesc(xml.data(), static_cast<int>(xml.size()), &data);
  if (data.first.servicetype[0] == '\0' || data.first.controlurl[0] == '\0') return std::nullopt;
  Service out = ServiceIn(data, data.first, description_url);
  if (out.control_url.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> SoapReply::Value(std::string_view name) const {
  for (const auto& [n, v] : values)
    if (n == name) return v;
  return std::nullopt;
}

SoapReply ParseSoapReply(std::string_view body) {
  SoapReply out;
  if (body.empty() || body.size() > static_cast<std::size_t>(INT_MAX)) return out;
  NameValueParserData data{};
  ParseNameValue(body.data(), static_cast<int>(body.size()), &data);
  // The parser keeps the newest element first.
  for (NameValue* nv = data.l_head; nv != nullptr; nv = nv->l_next) {
    // strnlen keeps the read inside the fixed arrays even if one is filled without a terminating
    // NUL.
    out.values.emplace_back(std::string(nv->name, strnlen(nv->name, sizeof nv->name)),
                            std::string(nv->value, strnlen(nv->value, sizeof nv->value)));
  }
  ClearNameValueList(&data);
  // Must precede the lookup below: Value returns the first match, which is the document's first
  // only after the reversal.
  std::reverse(out.values.begin(), out.values.end());
  if (auto code = out.Value("errorCode")) {
    // Four digits at most, so "718" becomes 718; anything longer or non-numeric leaves error_code
    // unset while the text stays in values.
    if (!code->empty() && code->size() <= 4 && std::all_of(code->begin(), code->end(), ::isdigit))
      out.error_code = std::stoi(*code);
  }
  return out;
}

// Works in one pass over the input, so the ampersand of a replacement is never escaped again. Call
// it once per value: a second call would escape the first one's output.
std::string EscapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Only the service type and the argument values are escaped. The action and the argument names go
// in as they are, so they must already be valid XML names.
std::string SoapRequestBody(std::string_view action, std::string_view service_type,
                            const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string out =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"" + EscapeXml(service_type) + "\">";
  for (const auto& [name, value] : arguments) out += "<" + name + ">" + EscapeXml(value) + "</" + name + ">";
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>\r\n";
  return out;
}

// The first LOCATION line decides: if its value is blank the result is empty, even when another
// follows. Lines may end in CR LF or a bare LF.
std::optional<std::string> SsdpLocation(std::string_view answer) {
  while (!answer.empty()) {
    auto end = answer.find('\n');
    std::string_view line = answer.substr(0, end);
    // The last line may lack a newline. Without this case npos + 1 would wrap to 0 and the same
    // text would be scanned forever.
    answer = end == std::string_view::npos ? std::string_view() : answer.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splitting at the first colon keeps those inside the URL; a status line without a colon is
    // skipped.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || Lower(line.substr(0, colon)) != "location") continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::array<std::uint8_t, 2> NatpmpAddressRequest() {
  // Version 0, then opcode 0, the request for the external address.
  return {0, 0};
}

std::array<std::uint8_t, 12> NatpmpMapRequest(int protocol, std::uint16_t internal_port,
                                              std::uint16_t external_port, std::uint32_t lifetime) {
  // Version, opcode, two reserved zero bytes, then both ports and the lifetime, high byte first: a
  // lifetime of 7200 ends the packet with 00 00 1C 20. The protocol number serves as the opcode
  // and is not range-checked here.
  return {0,
          static_cast<std::uint8_t>(protocol),
          0,
          0,
          static_cast<std::uint8_t>(internal_port >> 8),
          static_cast<std::uint8_t>(internal_port),
          static_cast<std::uint8_t>(external_port >> 8),
          static_cast<std::uint8_t>(external_port),
          static_cast<std::uint8_t>(lifetime >> 24),
          static_cast<std::uint8_t>(lifetime >> 16),
          static_cast<std::uint8_t>(lifetime >> 8),
          static_cast<std::uint8_t>(lifetime)};
}

// A refusal by the router is still a returned answer, with result non-zero and the address and
// mapping fields at their defaults, so callers must check result before using them.
std::optional<NatpmpAnswer> ParseNatpmpAnswer(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 4 || data[0] != 0 || data[1] < 128 || data[1] > 130) return std::nullopt;
  NatpmpAnswer out;
  // An answer's opcode is the request's plus 128, so 129 answers the UDP mapping request, 1.
  out.opcode = data[1] - 128;
  out.result = Get16(data + 2);
  // An error answer may stop after the epoch; a successful one has all its fields.
  if (size >= 8) out.epoch = Get32(data + 4);
  // Comes before the longer length checks, so that an error of only 8 bytes is accepted.
  if (out.result != 0) return size >= 8 ? std::optional(out) : std::nullopt;
  if (out.opcode == 0) {
    if (size < 12) return std::nullopt;
    // Copied rather than read with Get32, because the address stays in network byte order while
    // the other fields become host integers.
    std::memcpy(&out.address, data + 8, 4);
    return out;
  }
  if (size < 16) return std::nullopt;
  out.internal_port = Get16(data + 8);
  out.external_port = Get16(data + 10);
  out.lifetime = Get32(data + 12);
  return out;
}

}  // namespace monitor::nat::parse
