// The readers of what the router says and the requests written to it: pure functions over
// bytes, so also over bytes no router should send.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nat/parse.h"

namespace monitor::nat::parse {
namespace {

// Only http with a literal address is accepted. The scheme may be in capitals, a missing port
// becomes 80, a missing path becomes "/", and brackets are taken off an IPv6 host. Ports run from
// 1 to 65535, so 0 and 65536 are both refused.
TEST(NatParse, HttpUrlsOfRootDescriptionsAndControlUrls) {
  struct Case {
    std::string url;
    bool ok;
    std::string host;
    std::uint16_t port;
    std::string target;
  } cases[] = {
      {"http://192.0.2.1:2869/rootDesc.xml", true, "192.0.2.1", 2869, "/rootDesc.xml"},
      {"HTTP://192.0.2.1/ctl/IPConn", true, "192.0.2.1", 80, "/ctl/IPConn"},
      {"http://192.0.2.1:5000", true, "192.0.2.1", 5000, "/"},
      {"http://[fe80::1]:80/x", true, "fe80::1", 80, "/x"},
      // A query or fragment is the router's text: never sent.
      {"http://127.0.0.1:5001/api/v0/config?arg=Addresses.API#x", true, "127.0.0.1", 5001, "/api/v0/config"},
      {"http://192.0.2.1:5000?x", true, "192.0.2.1", 5000, "/"},
      {"http://192.0.2.1#x", true, "192.0.2.1", 80, "/"},
      {"http://192.0.2.1/a?b c", false, "", 0, ""},
      {"https://192.0.2.1/x", false, "", 0, ""},
      {"http://router.example/x", false, "", 0, ""},  // names are not looked up
      {"http://192.0.2.1:0/x", false, "", 0, ""},
      {"http://192.0.2.1:65536/x", false, "", 0, ""},
      {"http://192.0.2.1:80/a b", false, "", 0, ""},
      {"http://192.0.2.1:80/a\r\nHost: x", false, "", 0, ""},
      {"http://[fe80::1/x", false, "", 0, ""},
      {std::string("http://192.0.2.6\0\0192.0=120\r", 27), false, "", 0, ""},  // found by the fuzzer
      {std::string("http://[fe80::1\0x]/x", 20), false, "", 0, ""},
      {"http://192.0.2.1 :80/x", false, "", 0, ""},
      {"", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = ParseHttpUrl(c.url);
    // Stops the test on a mismatch, because the lines below read through the optional. Refused
    // rows leave the loop body at the next step, so their host, port and target are only fillers.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->target, c.target);
  }
}

// The service sits three devices deep, as gateways nest it, and its control URL is relative. The
// parser thus has to descend through the device lists and complete the URL itself.
const char kDescription[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
    "<controlURL>/ctl/PPP</controlURL></service></serviceList></device></deviceList></device></deviceList>"
    "</device></root>";

// The relative /ctl/PPP takes scheme, host and port from the URL the description was fetched from,
// port 2869 included. Broken input has to end in no result: an empty text, unclosed elements, a
// description cut after 200 bytes and so before its service, and 100000 opening brackets, which
// would strain a parser that recurses on each.
TEST(NatParse, RootDescriptionGivesTheWanServiceAndItsAbsoluteControlUrl) {
  auto got = ParseRootDescription(kDescription, "http://192.0.2.1:2869/rootDesc.xml");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->service_type, "urn:schemas-upnp-org:service:WANPPPConnection:1");
  EXPECT_EQ(got->control_url, "http://192.0.2.1:2869/ctl/PPP");
  for (std::string bad : {std::string(), std::string("<root><device>"), std::string(kDescription, 200),
                          std::string(100000, '<')}) {
    // Only the first 40 characters are printed, or a failure on the long input would flood the
    // log.
    EXPECT_FALSE(ParseRootDescription(bad, "http://192.0.2.1/rootDesc.xml")) << bad.substr(0, 40);
  }
}

// Parsing and checking are two steps. ParseRootDescription completes the URLs and accepts them
// wherever they point; StrayUrlOf then compares them with the source of the description and names
// the first that leaves its host and port. A caller that skips the second step gets no warning
// from the first.
TEST(NatParse, EveryUrlOfAServiceMustBeOnTheDescriptionsHostAndPort) {
  const std::string from = "http://192.0.2.1:2869/rootDesc.xml";
  // The base is inserted as a complete element, or as nothing, while the other three are only the
  // text inside elements that are present in each document. An empty event URL thus means an empty
  // element, which does not count as stray.
  auto with = [](std::string base, std::string control, std::string scpd, std::string event) {
    return "<?xml version=\"1.0\"?><root>" + base +
           "<device><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
           "</serviceType><controlURL>" +
           control + "</controlURL><SCPDURL>" + scpd + "</SCPDURL><eventSubURL>" + event +
           "</eventSubURL></service></serviceList></device></root>";
  };
  struct Case {
    const char* name;
    std::string xml;
    std::string stray_what, stray_url;  // empty: none
  } cases[] = {
      {"relative", with("", "/ctl", "/scpd.xml", "/evt"), "", ""},
      {"absolute, the same", with("", "http://192.0.2.1:2869/ctl", "scpd.xml", ""), "", ""},
      {"another port", with("", "http://192.0.2.1:5001/api/v0/shutdown?arg=x", "/s", "/e"), "control URL",
       "http://192.0.2.1:5001/api/v0/shutdown?arg=x"},
      {"another host", with("", "http://192.0.2.7:2869/ctl", "/s", "/e"), "control URL",
       "http://192.0.2.7:2869/ctl"},
      {"the default port is not 2869", with("", "http://192.0.2.1/ctl", "/s", "/e"), "control URL",
       "http://192.0.2.1/ctl"},
      {"a base elsewhere", with("<URLBase>http://127.0.0.1:5001/</URLBase>", "/ctl", "/s", "/e"),
       "control URL", "http://127.0.0.1:5001/ctl"},
      {"its description elsewhere", with("", "/ctl", "http://127.0.0.1:5001/s", "/e"),
       "service description URL", "http://127.0.0.1:5001/s"},
      {"its events elsewhere", with("", "/ctl", "/s", "http://127.0.0.1:5001/e"), "event URL",
       "http://127.0.0.1:5001/e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = ParseRootDescription(c.xml, from);
    // A stray URL must not make the parse fail, or StrayUrlOf would have nothing to name.
    ASSERT_TRUE(service);
    auto stray = StrayUrlOf(*service, from);
    EXPECT_EQ(stray ? std::string(stray->what) : "", c.stray_what);
    EXPECT_EQ(stray ? stray->url : "", c.stray_url);
  }
  // Hosts compare as addresses: two spellings of one IPv6 address are one host.
  EXPECT_TRUE(OnHostAndPort("http://[2001:db8::0:1]:80/x", *ParseHttpUrl("http://[2001:DB8::1]/y")));
  // The port is 80 on both sides, written in one and implied in the other, so the address alone
  // makes the difference.
  EXPECT_FALSE(OnHostAndPort("http://[2001:db8::2]:80/x", *ParseHttpUrl("http://[2001:db8::1]/y")));
}

// UrlForLine prepares a router's URL for one line of text. It cuts at the query, which may carry
// arguments.
TEST(NatParse, AUrlInALineHasNoQueryNoControlsAndACap) {
  EXPECT_EQ(UrlForLine("http://127.0.0.1:5001/api/v0/shutdown?arg=x#y"),
            "http://127.0.0.1:5001/api/v0/shutdown");
  // Blanks and control bytes become one question mark each, so a newline from the router cannot
  // start a line of its own.
  EXPECT_EQ(UrlForLine("http://192.0.2.1/a\nb c\x7f"), "http://192.0.2.1/a?b?c?");
  // The cap is 120 characters of the URL. The part up to the slash takes 17 of them, which leaves
  // 103 letters, and the dots come on top, for 123 in all.
  EXPECT_EQ(UrlForLine("http://192.0.2.1/" + std::string(500, 'a')),
            "http://192.0.2.1/" + std::string(120 - 17, 'a') + "...");
}

// One reader serves both kinds of reply: values are found by element name, and a fault shows as an
// error code. A reply without a fault has no code at all, not a code of 0.
TEST(NatParse, SoapRepliesAndFaults) {
  auto ok = ParseSoapReply(
      "<?xml version=\"1.0\"?><s:Envelope><s:Body><u:GetExternalIPAddressResponse>"
      "<NewExternalIPAddress>198.51.100.1</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
      "</s:Envelope>");
  EXPECT_EQ(ok.Value("NewExternalIPAddress").value_or("-"), "198.51.100.1");
  EXPECT_FALSE(ok.error_code);

  // A code has to be a number as a whole: 7a8 is not read as 7, and six digits are too many. Such
  // a fault yields no code.
  struct Case {
    std::string code;
    std::optional<int> expected;
  } cases[] = {
      {"718", 718}, {"725", 725}, {"7a8", std::nullopt}, {"", std::nullopt}, {"123456", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto fault = ParseSoapReply("<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>" + c.code +
                                "</errorCode><errorDescription>x</errorDescription></UPnPError></detail>"
                                "</s:Fault></s:Body></s:Envelope>");
    EXPECT_EQ(fault.error_code, c.expected);
  }
  EXPECT_TRUE(ParseSoapReply("").values.empty());
  // Thousands of unclosed brackets must come back as a reply without a code, not as a crash.
  EXPECT_FALSE(ParseSoapReply(std::string(50000, '<')).error_code);
}

// The arguments appear in the order they were passed. The description holds the five characters
// XML reserves, and each must come out as its entity, or a name could close its element early.
TEST(NatParse, SoapRequestBodyIsWrittenByteForByteWithItsValuesEscaped) {
  EXPECT_EQ(SoapRequestBody("AddPortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1",
                            {{"NewExternalPort", "4001"}, {"NewPortMappingDescription", "S<N>&\"'1"}}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "<NewExternalPort>4001</NewExternalPort>"
            "<NewPortMappingDescription>S&lt;N&gt;&amp;&quot;&apos;1</NewPortMappingDescription>"
            "</u:AddPortMapping></s:Body></s:Envelope>\r\n");
}

// The header name matches in lower case too, and blanks around the value are dropped. A missing
// header and one with an empty value both give no location.
TEST(NatParse, SsdpAnswerLocation) {
  EXPECT_EQ(SsdpLocation("HTTP/1.1 200 OK\r\nST: x\r\nlocation:  http://192.0.2.1:2869/rootDesc.xml \r\n\r\n")
                .value_or("-"),
            "http://192.0.2.1:2869/rootDesc.xml");
  EXPECT_FALSE(SsdpLocation("HTTP/1.1 200 OK\r\nST: x\r\n\r\n"));
  EXPECT_FALSE(SsdpLocation("LOCATION:\r\n"));
}

// Numbers travel with the high byte first, so port 4001 is 0f a1. The request starts with version
// 0 and the opcode, then two reserved bytes, the two ports and four bytes of lifetime.
TEST(NatParse, NatpmpRequestsAndAnswers) {
  EXPECT_EQ(NatpmpMapRequest(2, 4001, 4001, 30),
            (std::array<std::uint8_t, 12>{0, 2, 0, 0, 0x0f, 0xa1, 0x0f, 0xa1, 0, 0, 0, 30}));
  // An answer carries the request's opcode plus 128, so 128 answers opcode 0, the question for the
  // external address. Then come two bytes of result, four of the router's clock and the address.
  const std::uint8_t address[] = {0, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 1};
  auto a = ParseNatpmpAnswer(address, sizeof address);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->opcode, 0);
  // The address keeps its network byte order, the form inet_addr returns.
  EXPECT_EQ(a->address, inet_addr("198.51.100.1"));
  // 130 is opcode 2 plus 128, and the reader takes the 128 off again. 36 b1 is port 14001: the
  // router may grant another external port than the one asked for. 0e 10 is 3600 seconds.
  const std::uint8_t map[] = {0, 130, 0, 0, 0, 0, 0, 9, 0x0f, 0xa1, 0x36, 0xb1, 0, 0, 0x0e, 0x10};
  auto m = ParseNatpmpAnswer(map, sizeof map);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->internal_port, 4001);
  EXPECT_EQ(m->external_port, 14001);
  EXPECT_EQ(m->lifetime, 3600u);
  // With a result other than 0 the eight bytes of the common header are enough, and the mapping
  // fields may be absent.
  const std::uint8_t refused[] = {0, 130, 0, 2, 0, 0, 0, 9};
  auto r = ParseNatpmpAnswer(refused, sizeof refused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 2);

  // The length needed depends on the opcode: 12 bytes for an address, 16 for a mapping, and 8 even
  // for an error. A request's opcode lacks the 128, so a request that comes back is not taken for
  // an answer.
  struct Bad {
    std::string name;
    std::vector<std::uint8_t> bytes;
  } bad[] = {
      {"empty", {}},
      {"a request", {0, 2, 0, 0, 0x0f, 0xa1, 0x0f, 0xa1, 0, 0, 0, 30}},
      {"version 1", {1, 128, 0, 0, 0, 0, 0, 9, 198, 51, 100, 1}},
      {"unknown opcode", {0, 131, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"short address", {0, 128, 0, 0, 0, 0, 0, 9, 198, 51}},
      {"short mapping", {0, 130, 0, 0, 0, 0, 0, 9, 0x0f, 0xa1, 0x36, 0xb1}},
      {"short error", {0, 130, 0, 2}},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseNatpmpAnswer(b.bytes.data(), b.bytes.size())) << b.name;
}

}  // namespace
}  // namespace monitor::nat::parse
