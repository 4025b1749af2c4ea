// What the router says: the UPnP root description, SOAP replies, NAT-PMP and PCP answers, the
// SSDP answer's location and the URLs in them. The input is read as an answer of each kind, and as
// choices that build well-formed answers whose reading is known:
//  - a NAT-PMP answer is read only when it is one (version 0, an answer opcode, the length
//    its result needs), and its fields are the bytes at their places; one built from fields
//    reads back to them;
//  - a PCP answer is read only when it is one (an answer bit, a length of 24 to 1100 bytes in
//    steps of 4 and 60 for a granted MAP; version 2, or a refusal of our version), its fields
//    at their places; one built from fields reads back to them and answers its MAP;
//  - a SOAP reply built from elements reads back to them in order, a fault to its code;
//  - a root description built around a WAN connection service gives that service's type and
//    its control URL made absolute against the description's;
//  - an SSDP answer gives its LOCATION header's value in any case of the name, trimmed, on one
//    line;
//  - a URL read and written out again reads the same;
//  - an IPv6 firewall's answer is a done pinhole only with its id, an open firewall only when
//    both its values say so; of the kernel's IPv6 address list only a global address in use is
//    chosen.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "nat/parse.h"
#include "nat/pcp_codec.h"
#include "nat/pinhole_codec.h"

namespace monitor::fuzz {
namespace {

namespace parse = nat::parse;

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

std::string Written(const parse::HttpUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  std::string out = "http://";
  if (v6) out += '[';
  out += url.host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(url.port);
  out += url.target;
  return out;
}

void CheckBytes(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto answer = parse::ParseNatpmpAnswer(data, size)) {
    FUZZ_CHECK(size >= 8 && data[0] == 0 && data[1] >= 128 && data[1] <= 130);
    FUZZ_CHECK(answer->opcode == data[1] - 128 && answer->result == Get16(data + 2));
    if (answer->result == 0 && answer->opcode == 0) {
      FUZZ_CHECK(size >= 12);
      std::uint32_t address;
      std::memcpy(&address, data + 8, 4);
      FUZZ_CHECK(answer->address == address);
    } else if (answer->result == 0) {
      FUZZ_CHECK(size >= 16 && answer->internal_port == Get16(data + 8) &&
                 answer->external_port == Get16(data + 10) && answer->lifetime == Get32(data + 12));
    }
  } else {
    const bool answer_header = size >= 4 && data[0] == 0 && data[1] >= 128 && data[1] <= 130;
    if (answer_header) {
      const bool failed = Get16(data + 2) != 0;
      const std::size_t needed = failed ? 8 : (data[1] == 128 ? 12 : 16);
      FUZZ_CHECK(size < needed, "a well-formed answer of %zu bytes was refused", size);
    }
  }

  if (auto answer = parse::ParsePcpAnswer(data, size)) {
    FUZZ_CHECK(size >= 8 && size <= 1100 && (data[1] & 0x80) && answer->opcode == (data[1] & 0x7f));
    if (answer->version == 0) {
      FUZZ_CHECK(data[0] == 0 && Get16(data + 2) == 1 && answer->result == 1);
    } else {
      FUZZ_CHECK(size >= 24 && size % 4 == 0 && answer->version == data[0] && answer->result == data[3] &&
                 answer->lifetime == Get32(data + 4) && answer->epoch == Get32(data + 8));
      FUZZ_CHECK(answer->version == 2 || answer->result == 1);
      if (answer->version == 2 && answer->opcode == 1 && answer->result == 0)
        FUZZ_CHECK(size >= 60 && answer->external_port == Get16(data + 42) &&
                   std::memcmp(answer->external_address.data(), data + 44, 16) == 0);
    }
  } else if (size >= 60 && size <= 1100 && size % 4 == 0 && data[0] == 2 && data[1] == 0x81) {
    FUZZ_CHECK(false, "a well-formed PCP MAP answer of %zu bytes was refused", size);
  }

  if (auto service = parse::ParseRootDescription(text, "http://192.0.2.1:5000/rootDesc.xml")) {
    FUZZ_CHECK(!service->control_url.empty() && !service->service_type.empty());
    // A service the check lets through sends only to the description's host and port.
    if (!parse::StrayUrlOf(*service, "http://192.0.2.1:5000/rootDesc.xml")) {
      auto at = parse::ParseHttpUrl(service->control_url);
      FUZZ_CHECK(at && at->host == "192.0.2.1" && at->port == 5000, "%s", service->control_url.c_str());
    }
  }

  auto reply = parse::ParseSoapReply(text);
  if (reply.error_code) FUZZ_CHECK(*reply.error_code >= 0 && *reply.error_code <= 9999);
  for (const auto& [name, value] : reply.values) FUZZ_CHECK(reply.Value(name).has_value());

  if (auto location = parse::SsdpLocation(text)) {
    // One line's value: a stray CR inside it stays, for the URL reader to refuse.
    FUZZ_CHECK(!location->empty() && location->find('\n') == std::string::npos);
    if (location->find('\r') != std::string::npos) FUZZ_CHECK(!parse::ParseHttpUrl(*location));
    FUZZ_CHECK(location->front() != ' ' && location->front() != '\t' && location->back() != ' ' &&
               location->back() != '\t');
  }

  if (auto url = parse::ParseHttpUrl(text)) {
    // The path alone reaches the wire.
    FUZZ_CHECK(url->target.find_first_of("?#") == std::string::npos, "%s", url->target.c_str());
    auto again = parse::ParseHttpUrl(Written(*url));
    FUZZ_CHECK(again && again->host == url->host && again->port == url->port && again->target == url->target,
               "%s", Written(*url).c_str());
  }

  // The IPv6 firewall's answers: a pinhole is only ever taken as open with its id read, and a
  // firewall only as open when both its values say so.
  for (int status : {200, 500}) {
    auto state = parse::ReadFirewallStatus(status, text);
    if (state.verdict == parse::PinholeVerdict::kDone)
      FUZZ_CHECK(state.firewall_enabled && state.inbound_allowed);
    auto added = parse::ReadAddPinhole(status, text);
    if (added.verdict == parse::PinholeVerdict::kDone) FUZZ_CHECK(reply.Value("UniqueID").has_value());
    for (auto read : {parse::ReadUpdatePinhole, parse::ReadDeletePinhole})
      if (read(status, text).verdict == parse::PinholeVerdict::kDone) FUZZ_CHECK(!reply.error_code);
  }
  // The kernel's address list: what is chosen is a global address in use.
  if (auto chosen = nat::ChooseGlobalIpv6(nat::ParseIfInet6(text))) {
    FUZZ_CHECK(nat::IsGlobalIpv6(chosen->address) && chosen->prefix_length <= 128 &&
               (chosen->flags & (nat::kIfaTentative | nat::kIfaDeprecated | nat::kIfaDadFailed)) == 0);
  }
}

// Letters and digits only: names and values the XML readers take as they are.
std::string Word(Bytes& in, std::size_t max) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(1, 'a' + static_cast<char>(in.Below(26)));
  for (std::size_t n = in.Below(max); n > 0; --n) out += kChars[in.Below(sizeof kChars - 1)];
  return out;
}

void CheckBuilt(Bytes& in) {
  // NAT-PMP.
  {
    const int opcode = static_cast<int>(in.Below(3));
    const bool failed = in.Below(4) == 0;
    const std::uint16_t result = failed ? static_cast<std::uint16_t>(1 + in.Below(5)) : 0;
    std::vector<std::uint8_t> bytes = {0, static_cast<std::uint8_t>(128 + opcode),
                                       static_cast<std::uint8_t>(result >> 8),
                                       static_cast<std::uint8_t>(result)};
    for (int i = 0; i < 4; ++i) bytes.push_back(in.Byte());  // seconds since the epoch
    std::vector<std::uint8_t> rest;
    for (int i = 0; i < (opcode == 0 ? 4 : 8); ++i) rest.push_back(in.Byte());
    if (!failed || in.Byte() % 2) bytes.insert(bytes.end(), rest.begin(), rest.end());
    auto answer = parse::ParseNatpmpAnswer(bytes.data(), bytes.size());
    FUZZ_CHECK(answer && answer->opcode == opcode && answer->result == result);
    if (!failed && opcode == 0) {
      std::uint32_t address;
      std::memcpy(&address, rest.data(), 4);
      FUZZ_CHECK(answer->address == address);
    } else if (!failed) {
      FUZZ_CHECK(answer->internal_port == Get16(rest.data()) &&
                 answer->external_port == Get16(rest.data() + 2) &&
                 answer->lifetime == Get32(rest.data() + 4));
    }
  }

  // SOAP.
  {
    std::vector<std::pair<std::string, std::string>> elements;
    for (std::size_t n = in.Below(5); n > 0; --n) {
      std::string name = "New";
      name += Word(in, 12);
      elements.emplace_back(name, Word(in, 40));
    }
    const bool fault = in.Below(4) == 0;
    const int code = static_cast<int>(in.Below(1000)) + 100;
    std::string body =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    if (fault) {
      body +=
          "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
          "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
          std::to_string(code) +
          "</errorCode><errorDescription>Failed</errorDescription></UPnPError></detail></s:Fault>";
    } else {
      body += "<u:GetReply xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">";
      for (const auto& [name, value] : elements) body += "<" + name + ">" + value + "</" + name + ">";
      body += "</u:GetReply>";
    }
    body += "</s:Body></s:Envelope>\r\n";
    auto reply = parse::ParseSoapReply(body);
    if (fault) {
      FUZZ_CHECK(reply.error_code == code, "%s", body.c_str());
    } else {
      FUZZ_CHECK(!reply.error_code);
      std::vector<std::pair<std::string, std::string>> ours;
      for (const auto& nv : reply.values)
        if (nv.first.rfind("New", 0) == 0) ours.push_back(nv);
      FUZZ_CHECK(ours == elements, "%s", body.c_str());
    }
  }

  // The root description.
  {
    const std::string type = in.Byte() % 2 ? "urn:schemas-upnp-org:service:WANIPConnection:1"
                                           : "urn:schemas-upnp-org:service:WANPPPConnection:1";
    std::string control = "/";
    control += Word(in, 10);
    control += '/';
    control += Word(in, 10);
    std::string other;
    for (std::size_t n = in.Below(3); n > 0; --n)
      other +=
          "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType><controlURL>/" +
          Word(in, 8) + "</controlURL></service>";
    const std::string xml =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><deviceType>"
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList>" +
        other +
        "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
        "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
        "<serviceList><service><serviceType>" +
        type + "</serviceType><controlURL>" + control +
        "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
    auto service = parse::ParseRootDescription(xml, "http://192.0.2.1:5000/rootDesc.xml");
    FUZZ_CHECK(
        service && service->service_type == type && service->control_url == "http://192.0.2.1:5000" + control,
        "%s", xml.c_str());
  }

  // The SSDP answer and URLs.
  {
    std::string name = "LOCATION";
    const std::uint8_t mask = in.Byte();
    for (std::size_t i = 0; i < name.size(); ++i)
      if ((mask >> i) & 1) name[i] = static_cast<char>(name[i] - 'A' + 'a');
    parse::HttpUrl url;
    // One draw on the input per statement, so that every compiler reads it in the same order.
    for (int i = 0; i < 4; ++i) {
      if (i > 0) url.host += '.';
      url.host += std::to_string(in.Byte());
    }
    const std::size_t high = in.Below(255);
    url.port = static_cast<std::uint16_t>(1 + high * 256 + in.Byte());
    url.target = "/";
    url.target += Word(in, 20);
    url.target += ".xml";
    const std::string location = Written(url);
    const std::size_t blanks = in.Below(3), tabs = in.Below(2);
    std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n" + name +
                         ":" + std::string(blanks, ' ') + location + std::string(tabs, '\t') + "\r\n\r\n";
    FUZZ_CHECK(parse::SsdpLocation(answer) == location, "%s", answer.c_str());
    auto read = parse::ParseHttpUrl(location);
    FUZZ_CHECK(read && read->host == url.host && read->port == url.port && read->target == url.target, "%s",
               location.c_str());
  }

  // PCP: the answer to a MAP built from its fields.
  {
    parse::PcpMap map;
    for (auto& b : map.nonce) b = in.Byte();
    map.protocol = in.Byte() % 2 ? parse::kPcpProtocolTcp : parse::kPcpProtocolUdp;
    const std::size_t high = in.Below(256);
    map.internal_port = static_cast<std::uint16_t>(high * 256 + in.Byte());
    const std::uint8_t result = in.Below(3) == 0 ? static_cast<std::uint8_t>(1 + in.Below(13)) : 0;
    std::vector<std::uint8_t> bytes = {2, 0x81, 0, result};
    for (int i = 0; i < 8; ++i) bytes.push_back(in.Byte());  // lifetime, epoch
    bytes.resize(24);
    auto request = parse::PcpMapRequest(map);
    bytes.insert(bytes.end(), request.begin() + 24, request.begin() + 42);  // nonce .. internal port
    for (int i = 0; i < 18; ++i) bytes.push_back(in.Byte());                // external port and address
    auto answer = parse::ParsePcpAnswer(bytes.data(), bytes.size());
    FUZZ_CHECK(answer && answer->result == result && parse::PcpAnswers(*answer, map) &&
               answer->lifetime == Get32(bytes.data() + 4) &&
               answer->external_port == Get16(bytes.data() + 42));
  }
}

}  // namespace
}  // namespace monitor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  monitor::fuzz::CheckBytes(data, size);
  monitor::fuzz::Bytes in(data, size);
  monitor::fuzz::CheckBuilt(in);
  return 0;
}
