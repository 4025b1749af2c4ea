// What the router says, read without any I/O: the UPnP root description, a SOAP reply and a
// NAT-PMP answer, and the requests sent to it. Pure functions over bytes, for any input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct IGDdatas;  // miniupnpc's parsed root description
struct IGDdatas_service;

namespace monitor::nat::parse {

// "http://HOST[:PORT][/PATH][?QUERY][#FRAGMENT]"; HOST an IPv4 address or a bracketed IPv6 one.
// The target is the path alone: a query or fragment a router writes never reaches the wire.
struct HttpUrl {
  std::string host;
  std::uint16_t port = 80;
  std::string target = "/";
};
std::optional<HttpUrl> ParseHttpUrl(std::string_view url);
// Whether url is an http URL on origin's host (compared as addresses) and port.
bool OnHostAndPort(std::string_view url, const HttpUrl& origin);

// A service of a root description fetched from description_url, its URLs made absolute
// (against the description's URLBase, else description_url) as they would be used.
struct Service {
  std::string control_url;
  std::string service_type;
  std::string scpd_url;   // empty: none named
  std::string event_url;  // empty: none named
};
// The WAN connection service: the first WANIPConnection or WANPPPConnection service.
std::optional<Service> ParseRootDescription(std::string_view xml, const std::string& description_url);
// The first of a service's URLs that is not on description_url's host and port, with what it
// is ("control URL", "service description URL", "event URL"); none when all are.
struct StrayUrl {
  const char* what;
  std::string url;
};
// One service of a description parsed by miniupnpc (the readers of descriptions share it).
Service ServiceIn(const IGDdatas& data, const IGDdatas_service& service, const std::string& description_url);
std::optional<StrayUrl> StrayUrlOf(const Service& service, const std::string& description_url);
// A URL as a line may quote it (a router's text): without its query or fragment, printable
// ASCII only, at most 120 characters.
std::string UrlForLine(std::string_view url);

// The elements of a SOAP reply by local name, in document order, and the UPnP error code
// when the reply is a fault that carries a readable one.
struct SoapReply {
  std::vector<std::pair<std::string, std::string>> values;
  std::optional<int> error_code;
  std::optional<std::string> Value(std::string_view name) const;  // the first of that name
};
SoapReply ParseSoapReply(std::string_view body);

// The SOAP request body for action of service_type with the arguments in order; their
// values are XML-escaped.
std::string SoapRequestBody(std::string_view action, std::string_view service_type,
                            const std::vector<std::pair<std::string, std::string>>& arguments);
std::string EscapeXml(std::string_view text);

// A LOCATION header's URL in an SSDP answer (header names are case-insensitive).
std::optional<std::string> SsdpLocation(std::string_view answer);

// NAT-PMP (RFC 6886) requests and answers.
std::array<std::uint8_t, 2> NatpmpAddressRequest();
// protocol 1 UDP, 2 TCP; a lifetime of 0 with external port 0 removes the mapping.
std::array<std::uint8_t, 12> NatpmpMapRequest(int protocol, std::uint16_t internal_port,
                                              std::uint16_t external_port, std::uint32_t lifetime);
struct NatpmpAnswer {
  int opcode = 0;             // of the request answered (0 address, 1 UDP, 2 TCP)
  int result = 0;             // 0 success, else the router's result code
  std::uint32_t epoch = 0;    // seconds since the router started (its table with it)
  std::uint32_t address = 0;  // opcode 0: the external IPv4 address, network byte order
  std::uint16_t internal_port = 0, external_port = 0;
  std::uint32_t lifetime = 0;
};
// None for what is no well-formed answer (version, opcode, length).
std::optional<NatpmpAnswer> ParseNatpmpAnswer(const std::uint8_t* data, std::size_t size);

}  // namespace monitor::nat::parse
