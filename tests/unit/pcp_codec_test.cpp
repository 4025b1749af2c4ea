// PCP packets as bytes: the requests the agent writes and its reading of the answers, also of
// answers no router should send. The first request and answer are those of the real router
// daemon the tests run (a MAP of 4001 for 30 s, granted for 120 s).
#include "nat/pcp_codec.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace monitor::nat::parse {
namespace {

// Two digits make one byte, so "1e" becomes 30. Testing i + 1 keeps an empty string from entering
// the loop and drops an odd last digit.
std::vector<std::uint8_t> Hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Copies the fixed-size packet into a vector, so it can be compared with what Hex returns even
// when the lengths differ.
template <std::size_t N>
std::vector<std::uint8_t> Bytes(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

const PcpNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

PcpMap Map4001(std::uint32_t lifetime) {
  PcpMap map;
  map.nonce = kNonce;
  map.internal_port = 4001;
  map.lifetime = lifetime;
  map.client = PcpMappedIpv4(inet_addr("203.0.113.10"));
  return map;
}

TEST(PcpCodec, RequestsAreWrittenByteForByte) {
  EXPECT_EQ(Bytes(PcpMapRequest(Map4001(30))),
            Hex("020100000000001e00000000000000000000ffffcb00710a"
                "0102030405060708090a0b0c060000000fa1000000000000000000000000ffff00000000"));
  // A deletion: lifetime 0, the mapping's own nonce; a renewal suggests the port it holds.
  PcpMap renewal = Map4001(0);
  renewal.suggested_port = 14001;
  renewal.suggested_address = PcpMappedIpv4(inet_addr("198.51.100.1"));
  EXPECT_EQ(Bytes(PcpMapRequest(renewal)),
            Hex("020100000000000000000000000000000000ffffcb00710a"
                "0102030405060708090a0b0c060000000fa136b100000000000000000000ffffc6336401"));
  // ANNOUNCE is the header alone, with lifetime 0.
  EXPECT_EQ(Bytes(PcpAnnounceRequest(PcpMappedIpv4(inet_addr("203.0.113.10")))),
            Hex("020000000000000000000000000000000000ffffcb00710a"));
}

TEST(PcpCodec, AddressesMappedAndNot) {
  EXPECT_EQ(PcpIpv4Of(PcpMappedIpv4(inet_addr("198.51.100.1"))), inet_addr("198.51.100.1"));
  EXPECT_EQ(PcpAddressText(PcpMappedIpv4(inet_addr("198.51.100.1"))), "198.51.100.1");
  // A true IPv6 address has no IPv4 form, but its text must still come out.
  PcpAddress v6{};
  inet_pton(AF_INET6, "2001:db8:1::10", v6.data());
  EXPECT_FALSE(PcpIpv4Of(v6));
  EXPECT_EQ(PcpAddressText(v6), "2001:db8:1::10");
  EXPECT_FALSE(PcpIpv4Of(PcpAddress{}));  // :: is not ::ffff:0.0.0.0
}

// The second byte, 0x81, is the response bit plus opcode 1, and 0x78 is the 120 seconds granted.
TEST(PcpCodec, MapAnswerOfTheRealRouterDaemon) {
  auto bytes =
      Hex("0281000000000078000000000000000000000000000000000102030405060708090a0b0c"
          "060000000fa10fa100000000000000000000ffffc6336401");
  auto a = ParsePcpAnswer(bytes.data(), bytes.size());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->version, 2);
  EXPECT_EQ(a->opcode, kPcpOpMap);
  EXPECT_EQ(a->result, 0);
  EXPECT_EQ(a->lifetime, 120u);
  EXPECT_EQ(a->epoch, 0u);
  EXPECT_EQ(a->external_port, 4001);
  EXPECT_EQ(PcpAddressText(a->external_address), "198.51.100.1");
  // The request suggested port 0 and was given 4001, so matching must not compare the suggestion
  // with the grant.
  EXPECT_TRUE(PcpAnswers(*a, Map4001(30)));

  // Each field that ties an answer to its request, changed alone.
  struct Other {
    std::string name;
    // Offsets count from the 24-byte header: 24 + 11 is the last nonce byte, 24 + 12 the protocol,
    // and 24 + 17 the low byte of the internal port, where 0xa2 turns 4001 into 4002.
    std::size_t at;
    std::uint8_t value;
  } others[] = {
      {"nonce", 24 + 11, 0x0d}, {"protocol", 24 + 12, kPcpProtocolUdp}, {"internal port", 24 + 17, 0xa2}};
  for (const auto& o : others) {
    auto changed = bytes;
    changed[o.at] = o.value;
    auto b = ParsePcpAnswer(changed.data(), changed.size());
    // Parsing still succeeds, because it judges form only; telling whose answer it is belongs to
    // PcpAnswers.
    ASSERT_TRUE(b) << o.name;
    EXPECT_FALSE(PcpAnswers(*b, Map4001(30))) << o.name;
  }
}

// Errors are parsed like grants, with the result code kept. Only an answer that carries the
// mapping's nonce, protocol and port can match, so a header-only error parses but answers no
// particular map. The eight-byte NAT-PMP reply has no lifetime field, and 0 is reported for it.
TEST(PcpCodec, ErrorAndOtherAnswers) {
  struct Case {
    std::string name;
    std::string hex;
    std::uint8_t version, opcode, result;
    std::uint32_t lifetime, epoch;
    bool answers_the_map;
  } cases[] = {
      // The real daemon refusing a deletion with a nonce that is not the mapping's.
      {"not authorized",
       "028100020000000000000003" + std::string(24, '0') + "0102030405060708090a0b0c" +
           "060000000fa1000000000000000000000000ffffc6336401",
       2, 1, 2, 0, 3, true},
      {"header-only error", "028100080000001e0000000c" + std::string(24, '0'), 2, 1, 8, 30, 12, false},
      {"announce", "028000000000000000000008" + std::string(24, '0'), 2, 0, 0, 0, 8, false},
      // What a NAT-PMP-only router answers to a version-2 MAP.
      {"NAT-PMP unsupported version", "0081000100000009", 0, 1, 1, 0, 9, false},
      {"version 1 server", "018100010000000000000000" + std::string(24, '0'), 1, 1, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Hex(c.hex);
    auto a = ParsePcpAnswer(bytes.data(), bytes.size());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->version, c.version);
    EXPECT_EQ(a->opcode, c.opcode);
    EXPECT_EQ(a->result, c.result);
    EXPECT_EQ(a->lifetime, c.lifetime);
    EXPECT_EQ(a->epoch, c.epoch);
    EXPECT_EQ(PcpAnswers(*a, Map4001(30)), c.answers_the_map);
  }

  const std::string success_map =
      "0281000000000078000000000000000000000000000000000102030405060708090a0b0c"
      "060000000fa10fa100000000000000000000ffffc6336401";
  // Lengths are picked to reach one check where possible: 56 bytes is a multiple of 4 but short of
  // 60, and 12 + 1100 = 1112 is a multiple of 4 but over the limit. A foreign version is accepted
  // only as an error: version 1 passes above with result 1, while version 3 with success is
  // refused here, as is version 0 with any result but 1.
  struct Bad {
    std::string name;
    std::string hex;
  } bad[] = {
      {"empty", ""},
      {"our own request",
       "020100000000001e00000000000000000000ffffcb00710a"
       "0102030405060708090a0b0c060000000fa1000000000000000000000000ffff00000000"},
      {"granted map cut short", success_map.substr(0, 2 * 56)},
      {"length no multiple of 4", success_map + "00"},
      {"longer than any PCP message", "028000000000000000000008" + std::string(2 * 1100, '0')},
      {"short header", "02810000000000780000"},
      {"version 3 success", "038100000000007800000000" + std::string(24, '0')},
      {"NAT-PMP success", "0080000000000008c6336401"},
      {"NAT-PMP other error", "0081000200000009"},
  };
  for (const auto& b : bad) {
    auto bytes = Hex(b.hex);
    EXPECT_FALSE(ParsePcpAnswer(bytes.data(), bytes.size())) << b.name;
  }
}

// Codes fall into few verdicts: 7, 8, 10, 11 and 13 mean no resources, while 3 to 6, 9 and 12
// blame the request. From 14 on the name is built from the number.
TEST(PcpCodec, ResultCodesAsVerdictsAndNames) {
  struct Case {
    std::uint8_t code;
    PcpVerdict verdict;
    std::string name;
  } cases[] = {
      {0, PcpVerdict::kSuccess, "SUCCESS"},
      {1, PcpVerdict::kUnsupportedVersion, "UNSUPP_VERSION"},
      {2, PcpVerdict::kNotAuthorized, "NOT_AUTHORIZED"},
      {3, PcpVerdict::kRequestRefused, "MALFORMED_REQUEST"},
      {4, PcpVerdict::kRequestRefused, "UNSUPP_OPCODE"},
      {5, PcpVerdict::kRequestRefused, "UNSUPP_OPTION"},
      {6, PcpVerdict::kRequestRefused, "MALFORMED_OPTION"},
      {7, PcpVerdict::kNoResources, "NETWORK_FAILURE"},
      {8, PcpVerdict::kNoResources, "NO_RESOURCES"},
      {9, PcpVerdict::kRequestRefused, "UNSUPP_PROTOCOL"},
      {10, PcpVerdict::kNoResources, "USER_EX_QUOTA"},
      {11, PcpVerdict::kNoResources, "CANNOT_PROVIDE_EXTERNAL"},
      {12, PcpVerdict::kRequestRefused, "ADDRESS_MISMATCH"},
      {13, PcpVerdict::kNoResources, "EXCESSIVE_REMOTE_PEERS"},
      {14, PcpVerdict::kUnknown, "result 14"},
      {255, PcpVerdict::kUnknown, "result 255"},
  };
  for (const auto& c : cases) {
    // Without the cast to int, the byte would be printed as a character.
    EXPECT_EQ(PcpVerdictOf(c.code), c.verdict) << int(c.code);
    EXPECT_EQ(PcpResultName(c.code), c.name);
  }
}

}  // namespace
}  // namespace monitor::nat::parse
