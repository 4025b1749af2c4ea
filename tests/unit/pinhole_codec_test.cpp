// IPv6 pinholes as bytes: the firewall service's requests, whole, and the reading of its
// answers (in the form the router daemon of the tests gives them, refusals included); the
// PCP MAP that opens the same pinhole. Only the swarm port is ever asked for.
#include "nat/pinhole_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "state/ports.h"

namespace monitor::nat::parse {
namespace {

// The bytes are in network order, as inet_pton writes them. The check is an EXPECT because the
// fatal ASSERT form works only in functions that return void; after a mistyped address the test is
// marked failed but runs on.
Ipv6Bytes Addr(const char* text) {
  Ipv6Bytes out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
  return out;
}

// Builds the expected request without help from the codec, so a change to the codec's envelope
// shows up as a difference. The arguments are inserted as they are and must already be valid XML.
std::string Envelope(const std::string& action, const std::string& arguments) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + " xmlns:u=\"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1\">" + arguments +
         "</u:" + action + "></s:Body></s:Envelope>\r\n";
}

// These bodies, with the SOAPAction below, are the ones the router daemon of the tests took:
// status, a pinhole for TCP 4001 at the device (reached from the WAN side, 5001 and 2222 not),
// its update and its deletion.
TEST(PinholeCodec, RequestsAreWrittenByteForByte) {
  // The status request has no arguments, but its action element is still written as an opening and
  // a closing tag.
  EXPECT_EQ(GetFirewallStatusBody(), Envelope("GetFirewallStatus", ""));
  // An empty remote host and remote port 0 are the service's wildcards: the pinhole admits a peer
  // from wherever it connects. Protocol 6 is TCP. The client address is written in its compressed
  // form, whatever spelling it was read from.
  EXPECT_EQ(AddPinholeBody(Addr("2001:0db8:0001::0010"), 60),
            Envelope("AddPinhole",
                     "<RemoteHost></RemoteHost><RemotePort>0</RemotePort>"
                     "<InternalClient>2001:db8:1::10</InternalClient><InternalPort>4001</InternalPort>"
                     "<Protocol>6</Protocol><LeaseTime>60</LeaseTime>"));
  // Update and deletion name the pinhole only by the router's id, so whoever opens one has to keep
  // the id from the answer.
  EXPECT_EQ(UpdatePinholeBody(7, 90),
            Envelope("UpdatePinhole", "<UniqueID>7</UniqueID><NewLeaseTime>90</NewLeaseTime>"));
  // 65536 does not fit into 16 bits and would turn into 0 if the id were narrowed on the way.
  EXPECT_EQ(DeletePinholeBody(65536), Envelope("DeletePinhole", "<UniqueID>65536</UniqueID>"));
  // The quotation marks belong to the header's value.
  EXPECT_EQ(PinholeSoapAction("AddPinhole"),
            "\"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1#AddPinhole\"");
}

// A lease is brought into the range from 1 to 86400 seconds, not refused: 0 is sent as 1, and
// 86401 as 86400. Adding and updating share the rule, since an update with an endless lease would
// undo the limit set when the pinhole was added.
TEST(PinholeCodec, TheLeaseIsAlwaysFinite) {
  // 0 would be "for ever" on some routers (refused 402 by others); past a day the IGD refuses.
  struct Case {
    std::uint32_t asked, sent;
  } cases[] = {{0, 1}, {1, 1}, {30, 30}, {86400, 86400}, {86401, 86400}, {UINT32_MAX, 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::string lease = "<LeaseTime>" + std::to_string(c.sent) + "</LeaseTime>";
    EXPECT_NE(AddPinholeBody(Addr("2001:db8:1::10"), c.asked).find(lease), std::string::npos);
    // The search text includes the bracket after the number. Without it an expected 1 would also
    // be found at the start of 10.
    EXPECT_NE(UpdatePinholeBody(1, c.asked).find("<NewLeaseTime>" + std::to_string(c.sent) + "<"),
              std::string::npos);
  }
}

// The port is a constant of the codec and no parameter. The test ties that constant to the swarm
// port and then looks for it in the finished requests of both protocols.
TEST(PinholeCodec, OnlyTheSwarmPortIsEverOpened) {
  // The pinhole's port is the swarm row of the agent's ports, and no other row's.
  EXPECT_EQ(kPinholePort, kSwarmPort);
  // Fails if another row of the table is ever given a number equal to the pinhole's port.
  for (const AgentPort& port : kAgentPorts)
    if (port.number != kSwarmPort) {
      EXPECT_NE(port.number, kPinholePort) << port.what;
    }
  // Every request that opens or keeps a pinhole names it, and nothing else does: no request
  // takes a port, so none can name 5001 or 2222.
  const std::string add = AddPinholeBody(Addr("2001:db8:1::10"), 30);
  EXPECT_NE(add.find("<InternalPort>4001</InternalPort>"), std::string::npos);
  // 5001 and 2222 are passed as ids on purpose. They are the numbers of ports that must stay
  // closed, and here they may appear as a UniqueID but not as an InternalPort.
  for (const std::string& body : {add, UpdatePinholeBody(5001, 30), DeletePinholeBody(2222)}) {
    EXPECT_EQ(body.find("InternalPort>5001"), std::string::npos);
    EXPECT_EQ(body.find("InternalPort>2222"), std::string::npos);
  }
  PcpMap map = PcpPinholeMap({}, Addr("2001:db8:1::10"), 30);
  // The number is written out here, so a change of the port constant does not pass unnoticed.
  EXPECT_EQ(map.internal_port, 4001);
  EXPECT_EQ(map.suggested_port, 4001);
  EXPECT_EQ(map.protocol, kPcpProtocolTcp);
}

// The element is named after the action with "Response" added. The readers depend on that name: a
// deletion is not confirmed by the answer to an update.
std::string Response(const std::string& action, const std::string& values) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
         action + "Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPv6FirewallControl:1\">" + values +
         "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
}

// The UPnP error sits in the detail of a SOAP fault, and the tables below pair it with HTTP status
// 500. The number alone carries the meaning for the codec; the description is there for the form.
std::string Fault(int code, const std::string& description) {
  return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault><faultcode>s:Client"
         "</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
         "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
         std::to_string(code) + "</errorCode><errorDescription>" + description +
         "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
}

using V = PinholeVerdict;

// The verdict is kDone only when the firewall is on and inbound pinholes are allowed. If either is
// off the answer was still understood, so it becomes kFirewallClosed and both flags keep what the
// router said.
TEST(PinholeCodec, FirewallStatusSaysWhetherPinholesCanBeOpened) {
  struct Case {
    const char* why;
    int status;
    std::string body;
    V verdict;
    // Both stay false unless both values could be read. In the row with a value missing the router
    // did say the firewall is enabled, yet the flag is expected false, so a half-read answer
    // cannot pass for a real one.
    bool enabled, allowed;
  } cases[] = {
      {"open", 200,
       Response("GetFirewallStatus",
                "<FirewallEnabled>1</FirewallEnabled><InboundPinholeAllowed>1</InboundPinholeAllowed>"),
       V::kDone, true, true},
      {"words for booleans", 200,
       Response("GetFirewallStatus",
                "<FirewallEnabled>True</FirewallEnabled><InboundPinholeAllowed>yes</InboundPinholeAllowed>"),
       V::kDone, true, true},
      {"no inbound pinholes", 200,
       Response("GetFirewallStatus",
                "<FirewallEnabled>1</FirewallEnabled><InboundPinholeAllowed>0</InboundPinholeAllowed>"),
       V::kFirewallClosed, true, false},
      {"firewall off: nothing to open, and nothing that a pinhole could keep open", 200,
       Response("GetFirewallStatus",
                "<FirewallEnabled>0</FirewallEnabled><InboundPinholeAllowed>1</InboundPinholeAllowed>"),
       V::kFirewallClosed, false, true},
      {"a value missing", 200, Response("GetFirewallStatus", "<FirewallEnabled>1</FirewallEnabled>"),
       V::kMalformed, false, false},
      {"a value unreadable", 200,
       Response("GetFirewallStatus",
                "<FirewallEnabled>2</FirewallEnabled><InboundPinholeAllowed>1</InboundPinholeAllowed>"),
       V::kMalformed, false, false},
      {"no such action (an IGD v1)", 500, Fault(401, "Invalid Action"), V::kRefused, false, false},
      {"an error page without a code", 404, "<html>Not Found</html>", V::kRefused, false, false},
      {"not an answer", 200, "<html>login</html>", V::kMalformed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The HTTP status is passed along with the body because the same unhelpful page means two
    // things: with 404 the router refused, with 200 it gave no answer to the question.
    auto got = ReadFirewallStatus(c.status, c.body);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.firewall_enabled, c.enabled);
    EXPECT_EQ(got.inbound_allowed, c.allowed);
  }
}

// The three readers have one signature, so a single table covers them and each row picks its
// reader. What a code means can depend on the action: 402 is a plain refusal when adding, but
// means the pinhole is gone when deleting, where the wanted state is already reached.
TEST(PinholeCodec, AnswersToAddUpdateAndDelete) {
  using Reader = PinholeReply (*)(int, std::string_view);
  struct Case {
    const char* why;
    Reader read;
    int status;
    std::string body;
    V verdict;
    // The router's own error code, or 0 when the answer held none. A bare HTTP 500 is therefore
    // kRefused with code 0.
    int code;
    // Set only by a successful AddPinhole. The whole text has to be a number of at most 32 bits:
    // "1; x" is not read as 1, and 4294967296, one past the largest value, is refused and not
    // wrapped round to 0.
    std::uint32_t id;
  } cases[] = {
      {"added", ReadAddPinhole, 200, Response("AddPinhole", "<UniqueID>1</UniqueID>"), V::kDone, 0, 1},
      {"an id past 16 bits is kept as it is", ReadAddPinhole, 200,
       Response("AddPinhole", "<UniqueID>70000</UniqueID>"), V::kDone, 0, 70000},
      {"no id", ReadAddPinhole, 200, Response("AddPinhole", ""), V::kMalformed, 0, 0},
      {"an id that is no number", ReadAddPinhole, 200, Response("AddPinhole", "<UniqueID>1; x</UniqueID>"),
       V::kMalformed, 0, 0},
      {"an id past 32 bits", ReadAddPinhole, 200, Response("AddPinhole", "<UniqueID>4294967296</UniqueID>"),
       V::kMalformed, 0, 0},
      {"another host's address, or a port under 1024", ReadAddPinhole, 500,
       Fault(606, "Action not authorized"), V::kNotAuthorized, 606, 0},
      {"table full", ReadAddPinhole, 500, Fault(701, "PinholeSpaceExhausted"), V::kNoRoom, 701, 0},
      {"firewall disabled", ReadAddPinhole, 500, Fault(702, "FirewallDisabled"), V::kFirewallClosed, 702, 0},
      {"inbound not allowed", ReadAddPinhole, 500, Fault(703, "InboundPinholeNotAllowed"), V::kFirewallClosed,
       703, 0},
      {"a lease refused is no pinhole gone", ReadAddPinhole, 500, Fault(402, "Invalid Args"), V::kRefused,
       402, 0},
      {"protocol refused", ReadAddPinhole, 500, Fault(705, "ProtocolNotSupported"), V::kRefused, 705, 0},
      {"updated", ReadUpdatePinhole, 200, Response("UpdatePinhole", ""), V::kDone, 0, 0},
      {"updating one gone", ReadUpdatePinhole, 500, Fault(704, "NoSuchEntry"), V::kGone, 704, 0},
      {"deleted", ReadDeletePinhole, 200, Response("DeletePinhole", ""), V::kDone, 0, 0},
      {"deleting one the router no longer knows (its daemon says 402)", ReadDeletePinhole, 500,
       Fault(402, "Invalid Args"), V::kGone, 402, 0},
      {"deleting one gone", ReadDeletePinhole, 500, Fault(704, "NoSuchEntry"), V::kGone, 704, 0},
      {"another action's answer is no deletion", ReadDeletePinhole, 200, Response("UpdatePinhole", ""),
       V::kMalformed, 0, 0},
      {"a 200 page is no deletion", ReadDeletePinhole, 200, "<html></html>", V::kMalformed, 0, 0},
      {"an empty answer", ReadUpdatePinhole, 200, "", V::kMalformed, 0, 0},
      {"an HTTP error without a code", ReadDeletePinhole, 500, "", V::kRefused, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = c.read(c.status, c.body);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.unique_id, c.id);
  }
}

// Read in binary so the bytes stay as they were captured. A file that cannot be opened gives an
// empty string and no error, so the caller has to check for that.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(PinholeCodec, TheFirewallServiceOfARootDescription) {
  // The router daemon of the tests, as captured: an IGD v2 with its IPv6 firewall service.
  const std::string captured =
      ReadFile(std::string(MONITOR_SOURCE_DIR) + "/tests/data/routers/miniupnpd-2.3.1/root_description");
  // Catches a missing capture here, where the cause is plain, and not as a failed parse further
  // down.
  ASSERT_FALSE(captured.empty());
  auto v4 = ParseFirewallService(captured, "http://203.0.113.1:2869/rootDesc.xml");
  ASSERT_TRUE(v4);
  // The capture holds only paths. Host and port come from the URL it was fetched from, so the same
  // bytes give an IPv4 or an IPv6 control URL, the latter with its brackets kept.
  EXPECT_EQ(v4->control_url, "http://203.0.113.1:2869/ctl/IP6FCtl");
  EXPECT_EQ(v4->event_url, "http://203.0.113.1:2869/evt/IP6FCtl");
  EXPECT_EQ(ParseFirewallService(captured, "http://[2001:db8:1::1]:2869/rootDesc.xml")->control_url,
            "http://[2001:db8:1::1]:2869/ctl/IP6FCtl");
  // An IGD v1 offers none.
  const char v1[] =
      "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><serviceList><service>"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<controlURL>/ctl/IPConn</controlURL></service></serviceList></device></root>";
  // The description is well formed and has a WANIPConnection service, but that one maps IPv4 ports
  // and must not be taken for the firewall service.
  EXPECT_FALSE(ParseFirewallService(v1, "http://203.0.113.1:2869/rootDesc.xml"));
  EXPECT_FALSE(ParseFirewallService("", "http://203.0.113.1:2869/rootDesc.xml"));
}

// Turns two digits at a time into one byte. An odd last digit is dropped silently, and a pair that
// does not begin with a digit makes stoi throw, so the strings below have to be written with care.
std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Twelve bytes that are easy to find again in the dumps below, as 0102 up to 0b0c. An answer has
// to repeat them to belong to this request.
const PcpNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The request is the one the router daemon of the tests granted, opening TCP 4001 at the device
// to the WAN side (and only that port), and closed again by the deletion.
TEST(PinholeCodec, PcpMapForTheDevicesIpv6Address) {
  const Ipv6Bytes device = Addr("2001:db8:1::10");
  // The 60 bytes are a 24-byte header and 36 bytes of MAP. The header has version 2, opcode 1, the
  // lifetime (1e is 30) and the client's address. The MAP has the nonce, protocol 6 with three
  // reserved bytes, port 4001 twice as 0fa1, and a suggested external address of zeros.
  auto request = PcpMapRequest(PcpPinholeMap(kNonce, device, 30));
  EXPECT_EQ(std::vector<std::uint8_t>(request.begin(), request.end()),
            Hex("020100000000001e20010db8000100000000000000000010"
                "0102030405060708090a0b0c060000000fa10fa100000000000000000000000000000000"));
  // A deletion is the same MAP with the same nonce and a lifetime of 0. Only the first eight bytes
  // are compared, as the lifetime ends there. Zero must go out unchanged here, unlike the SOAP
  // lease, which is raised to 1.
  auto deletion = PcpMapRequest(PcpPinholeMap(kNonce, device, 0));
  EXPECT_EQ(std::vector<std::uint8_t>(deletion.begin(), deletion.begin() + 8), Hex("0201000000000000"));

  // Answers are judged against this request. Its lifetime takes no part: 30 seconds were asked
  // for, and the first row's 120 (78 in the dump) still count as granted.
  const PcpMap map = PcpPinholeMap(kNonce, device, 30);
  // The byte 81 is opcode 1 with the response bit 80 added. The three rows after the first change
  // the nonce, the external port (36b1 is 14001) or the external address, each of which alone must
  // be enough to refuse. The port has to be open at the device's own address, or peers that dial
  // it would not arrive.
  struct Case {
    const char* why;
    std::string answer;
    bool granted;
  } cases[] = {
      {"the router daemon's answer: granted for 120 s, the port open at the device itself",
       "02810000000000780000000e000000000000000000000000"
       "0102030405060708090a0b0c060000000fa10fa120010db8000100000000000000000010",
       true},
      {"another nonce's answer",
       "028100000000007800000001000000000000000000000000"
       "ffeeddccbbaa998877665544060000000fa10fa120010db8000100000000000000000010",
       false},
      {"another external port: not the swarm port open",
       "028100000000007800000001000000000000000000000000"
       "0102030405060708090a0b0c060000000fa136b120010db8000100000000000000000010",
       false},
      {"another external address: a NAT in front, not a firewall",
       "028100000000007800000001000000000000000000000000"
       "0102030405060708090a0b0c060000000fa10fa120010db8000200000000000000000001",
       false},
      {"refused NOT_AUTHORIZED",
       "028100020000000000000001000000000000000000000000"
       "0102030405060708090a0b0c060000000fa10fa100000000000000000000000000000000",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto bytes = Hex(c.answer);
    auto answer = ParsePcpAnswer(bytes.data(), bytes.size());
    // Each row has to parse, the refusal included. Reading an answer and deciding whether it
    // grants the pinhole are separate steps, so a successful parse says nothing about a grant.
    ASSERT_TRUE(answer);
    EXPECT_EQ(PcpPinholeGranted(*answer, map), c.granted);
  }
}

}  // namespace
}  // namespace monitor::nat::parse
