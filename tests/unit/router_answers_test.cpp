// Routers' answers as captured from them, one folder per router under tests/data/routers/:
// each answer is a file named for its kind (ssdp_*, root_description*, soap_*, natpmp_*,
// pcp_*), and beside it NAME.expected holds the agent's reading of it. A router reported from
// the field is one more folder. The root description is read against the LOCATION of the
// folder's ssdp_answer, as the agent reaches it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "nat/parse.h"
#include "nat/pcp_codec.h"

namespace monitor::nat::parse {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::uint8_t* Bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string Ipv4Text(std::uint32_t network_order) {
  in_addr a{};
  a.s_addr = network_order;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The reading of one answer, one "name=value" per line; "unreadable" for what the agent refuses.
std::string Reading(const std::string& kind, const std::string& answer, const std::string& description_url) {
  std::ostringstream out;
  if (kind.rfind("ssdp_", 0) == 0) {
    out << "location=" << SsdpLocation(answer).value_or("none") << "\n";
  } else if (kind.rfind("root_description", 0) == 0) {
    auto service = ParseRootDescription(answer, description_url);
    if (!service) return "unreadable\n";
    out << "service_type=" << service->service_type << "\ncontrol_url=" << service->control_url << "\n";
  } else if (kind.rfind("soap_", 0) == 0) {
    auto reply = ParseSoapReply(answer);
    for (const auto& [name, value] : reply.values) out << name << "=" << value << "\n";
    if (reply.error_code) out << "error_code=" << *reply.error_code << "\n";
  } else if (kind.rfind("natpmp_", 0) == 0) {
    auto a = ParseNatpmpAnswer(Bytes(answer), answer.size());
    if (!a) return "unreadable\n";
    out << "opcode=" << a->opcode << "\nresult=" << a->result << "\n";
    if (a->result == 0 && a->opcode == 0) out << "address=" << Ipv4Text(a->address) << "\n";
    if (a->result == 0 && a->opcode != 0)
      out << "internal_port=" << a->internal_port << "\nexternal_port=" << a->external_port
          << "\nlifetime=" << a->lifetime << "\n";
  } else if (kind.rfind("pcp_", 0) == 0) {
    auto a = ParsePcpAnswer(Bytes(answer), answer.size());
    if (!a) return "unreadable\n";
    out << "version=" << int(a->version) << "\nopcode=" << int(a->opcode) << "\nresult=" << int(a->result)
        << " " << PcpResultName(a->result) << "\nlifetime=" << a->lifetime << "\nepoch=" << a->epoch << "\n";
    if (a->version == kPcpVersion && a->opcode == kPcpOpMap && answer.size() >= kPcpMapSize)
      out << "nonce=" << Hex(a->nonce.data(), a->nonce.size()) << "\nprotocol=" << int(a->protocol)
          << "\ninternal_port=" << a->internal_port << "\nexternal_port=" << a->external_port
          << "\nexternal_address=" << PcpAddressText(a->external_address) << "\n";
  } else {
    return "no reader for this kind of answer\n";
  }
  return out.str();
}

TEST(RouterAnswers, EachCapturedAnswerReadsAsExpected) {
  const fs::path root = fs::path(MONITOR_SOURCE_DIR) / "tests/data/routers";
  std::set<std::string> kinds;
  for (const auto& router : fs::directory_iterator(root)) {
    if (!router.is_directory()) continue;
    std::string description_url = "http://192.0.2.1/rootDesc.xml";
    if (fs::exists(router.path() / "ssdp_answer"))
      description_url = SsdpLocation(Read(router.path() / "ssdp_answer")).value_or(description_url);
    for (const auto& file : fs::directory_iterator(router.path())) {
      const std::string name = file.path().filename();
      if (file.path().extension() == ".expected" || name == "README") continue;
      SCOPED_TRACE(router.path().filename().string() + "/" + name);
      const fs::path expected = file.path().string() + ".expected";
      ASSERT_TRUE(fs::exists(expected)) << "no expected reading beside it";
      EXPECT_EQ(Reading(name, Read(file.path()), description_url), Read(expected));
      kinds.insert(name.substr(0, name.find('_')));
    }
  }
  // The real router daemon's folder covers every reader.
  EXPECT_EQ(kinds, (std::set<std::string>{"natpmp", "pcp", "root", "soap", "ssdp"}));
}

}  // namespace
}  // namespace monitor::nat::parse
