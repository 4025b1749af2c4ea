/*
 * Turns pinhole requests into SOAP bodies and PCP maps, and the router's answers into verdicts,
 * keeping no state between calls. On the UPnP side the readers pass through Read first and look at
 * returned values only after kDone. On the PCP side PcpPinholeMap builds what is asked for, and
 * PcpPinholeGranted compares the answer with that same map.
 */
#include "nat/pinhole_codec.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "nat/parse.h"
#include "platform/text.h"

namespace monitor::nat::parse {
namespace {

constexpr std::uint8_t kPcpFirewallProtocol = kPcpProtocolTcp;
constexpr int kActionNotAuthorized = 606;
constexpr int kInvalidArgs = 402;
constexpr int kPinholeSpaceExhausted = 701;
constexpr int kFirewallDisabled = 702;
constexpr int kInboundPinholeNotAllowed = 703;
constexpr int kNoSuchEntry = 704;
// 6 is TCP's IP protocol number, written as the text the SOAP argument carries.
constexpr char kProtocolTcp[] = "6";

// Letter case does not matter. Unknown text gives none rather than false, so an unreadable status
// is not mistaken for a closed firewall.
std::optional<bool> Boolean(std::string_view text) {
  std::string t = platform::Lower(text);
  if (t == "1" || t == "true" || t == "yes") return true;
  if (t == "0" || t == "false" || t == "no") return false;
  return std::nullopt;
}

std::optional<std::uint32_t> UniqueId(std::string_view text) {
  // Ten digits are enough for 4294967295, the largest 32-bit value, and keep stoull within its
  // range: 9999999999 still converts and is then turned down by the check against UINT32_MAX.
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), ::isdigit))
    return std::nullopt;
  unsigned long long id = std::stoull(std::string(text));
  if (id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

// A lease of 0 becomes 1 and 100000 becomes 86400; values between the limits pass unchanged.
std::uint32_t Lease(std::uint32_t lease) {
  return std::clamp(lease, kPinholeLeaseMin, kPinholeLeaseMax);
}

PinholeVerdict VerdictOfCode(int code, bool names_a_pinhole) {
  switch (code) {
    case kActionNotAuthorized:
      return PinholeVerdict::kNotAuthorized;
    case kPinholeSpaceExhausted:
      return PinholeVerdict::kNoRoom;
    case kFirewallDisabled:
    case kInboundPinholeNotAllowed:
      return PinholeVerdict::kFirewallClosed;
    case kNoSuchEntry:
      return PinholeVerdict::kGone;
    case kInvalidArgs:
      // 402 says only that an argument was bad. For an update or deletion that is taken to mean
      // the id is unknown, so the pinhole counts as gone; for the other actions it is a plain
      // refusal.
      return names_a_pinhole ? PinholeVerdict::kGone : PinholeVerdict::kRefused;
    default:
      return PinholeVerdict::kRefused;
  }
}

// The router's refusal, or done for a success whose values the caller reads.
PinholeReply Read(int status, std::string_view body, bool names_a_pinhole, SoapReply& reply) {
  PinholeReply out;
  reply = ParseSoapReply(body);
  // The error code goes before the HTTP status, since a SOAP fault normally arrives with status
  // 500: 500 with code 704 gives kGone, while 500 without a code gives kRefused and leaves code at
  // 0.
  if (reply.error_code) {
    out.code = *reply.error_code;
    out.verdict = VerdictOfCode(out.code, names_a_pinhole);
  } else if (status != 200) {
    out.verdict = PinholeVerdict::kRefused;
  } else {
    out.verdict = PinholeVerdict::kDone;
  }
  return out;
}

// An answer that carries no value: a success only when it is the action's own response (a
// page of something else served with 200 is not).
PinholeReply ReadEmpty(int status, std::string_view body, std::string_view action) {
  SoapReply reply;
  PinholeReply out = Read(status, body, true, reply);
  // For UpdatePinhole the body must hold an UpdatePinholeResponse element, even though nothing is
  // read from it.
  if (out.verdict == PinholeVerdict::kDone && !reply.Value(std::string(action) + "Response"))
    out.verdict = PinholeVerdict::kMalformed;
  return out;
}

}  // namespace

std::optional<Service> ParseFirewallService(std::string_view xml, const std::string& description_url) {
  // parserootdesc takes the length as an int, so a larger size has to be turned away before the
  // cast.
  if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  IGDdatas data{};
  parserootdesc(xml.data(), static_cast<int>(xml.size()), &data);
  if (data.IPv6FC.controlurl[0] == '\0') return std::nullopt;
  Service out = ServiceIn(data, data.IPv6FC, description_url);
  if (out.control_url.empty() || !ParseHttpUrl(out.control_url)) return std::nullopt;
  return out;
}

std::string PinholeSoapAction(std::string_view action) {
  return "\"" + std::string(kFirewallServiceType) + "#" + std::string(action) + "\"";
}

std::string GetFirewallStatusBody() {
  return SoapRequestBody("GetFirewallStatus", kFirewallServiceType, {});
}

std::string AddPinholeBody(const Ipv6Bytes& client, std::uint32_t lease) {
  return SoapRequestBody("AddPinhole", kFirewallServiceType,
                         {{"RemoteHost", ""},
                          {"RemotePort", "0"},
                          {"InternalClient", Ipv6Text(client)},
                          {"InternalPort", std::to_string(kPinholePort)},
                          {"Protocol", kProtocolTcp},
                          {"LeaseTime", std::to_string(Lease(lease))}});
}

std::string UpdatePinholeBody(std::uint32_t unique_id, std::uint32_t lease) {
  return SoapRequestBody(
      "UpdatePinhole", kFirewallServiceType,
      {{"UniqueID", std::to_string(unique_id)}, {"NewLeaseTime", std::to_string(Lease(lease))}});
}

std::string DeletePinholeBody(std::uint32_t unique_id) {
  return SoapRequestBody("DeletePinhole", kFirewallServiceType, {{"UniqueID", std::to_string(unique_id)}});
}

PinholeReply ReadFirewallStatus(int status, std::string_view body) {
  SoapReply reply;
  PinholeReply out = Read(status, body, false, reply);
  if (out.verdict != PinholeVerdict::kDone) return out;
  auto enabled = Boolean(reply.Value("FirewallEnabled").value_or(""));
  auto allowed = Boolean(reply.Value("InboundPinholeAllowed").value_or(""));
  if (!enabled || !allowed) {
    out.verdict = PinholeVerdict::kMalformed;
    return out;
  }
  // Both flags are filled in before the verdict changes, so a kFirewallClosed reply still shows
  // which of them was off.
  out.firewall_enabled = *enabled;
  out.inbound_allowed = *allowed;
  if (!*enabled || !*allowed) out.verdict = PinholeVerdict::kFirewallClosed;
  return out;
}

PinholeReply ReadAddPinhole(int status, std::string_view body) {
  SoapReply reply;
  PinholeReply out = Read(status, body, false, reply);
  if (out.verdict != PinholeVerdict::kDone) return out;
  auto id = UniqueId(reply.Value("UniqueID").value_or(""));
  if (!id) {
    out.verdict = PinholeVerdict::kMalformed;
    return out;
  }
  out.unique_id = *id;
  return out;
}

PinholeReply ReadUpdatePinhole(int status, std::string_view body) {
  return ReadEmpty(status, body, "UpdatePinhole");
}

PinholeReply ReadDeletePinhole(int status, std::string_view body) {
  return ReadEmpty(status, body, "DeletePinhole");
}

PcpMap PcpPinholeMap(const PcpNonce& nonce, const Ipv6Bytes& client, std::uint32_t lifetime) {
  PcpMap map;
  map.nonce = nonce;
  map.protocol = kPcpFirewallProtocol;
  map.internal_port = kPinholePort;
  map.suggested_port = kPinholePort;
  map.suggested_address = PcpAddress{};  // ::, IPv6's "no address" (RFC 6887, section 5)
  // The lifetime goes in as given, unlike the leases in the SOAP bodies, because 0 must reach the
  // router as a deletion; a caller that wants a lease has to keep it above 0.
  map.lifetime = lifetime;
  std::copy(client.begin(), client.end(), map.client.begin());
  return map;
}

bool PcpPinholeGranted(const PcpAnswer& answer, const PcpMap& map) {
  // A lifetime of 0 is no grant, so the answer to a deletion gives false here and must not be put
  // to this test.
  if (!PcpAnswers(answer, map) || answer.result != 0 || answer.lifetime == 0) return false;
  // A success naming port 4002, or port 4001 at an address other than the client's, gives false.
  return answer.external_port == kPinholePort &&
         std::equal(map.client.begin(), map.client.end(), answer.external_address.begin());
}

}  // namespace monitor::nat::parse
