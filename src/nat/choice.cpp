#include "nat/choice.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <tuple>

#include "nat/address.h"

namespace monitor::nat {
namespace {

int ReachOrder(const std::string& external) {
  switch (ReachOf(external)) {
    case Reach::kPublic:
      return 0;
    case Reach::kBehindNat:
      return 1;
    case Reach::kNone:
      break;
  }
  return 2;
}

}  // namespace

bool Better(const Standing& a, const Standing& b, std::string_view default_gateway) {
  auto key = [&](const Standing& s) {
    return std::make_tuple(!(!default_gateway.empty() && s.gateway == default_gateway), !s.connected,
                           ReachOrder(s.external), s.rank, std::string_view(s.gateway),
                           std::string_view(s.name));
  };
  return key(a) < key(b);
}

std::optional<std::string> DefaultGatewayIn(std::string_view route_table) {
  constexpr unsigned kUp = 0x1, kGateway = 0x2;  // RTF_UP, RTF_GATEWAY
  std::istringstream lines{std::string(route_table)};
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags, mask;
    std::string refcnt, use, metric;
    if (!(fields >> iface >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long dest = 0, via = 0, bits = 0, netmask = 0;
    try {
      dest = std::stoul(destination, nullptr, 16);
      via = std::stoul(gateway, nullptr, 16);
      bits = std::stoul(flags, nullptr, 16);
      netmask = std::stoul(mask, nullptr, 16);
    } catch (const std::exception&) {
      continue;
    }
    if (dest != 0 || netmask != 0 || (bits & (kUp | kGateway)) != (kUp | kGateway) || via == 0) continue;
    if (via > 0xffffffffUL) continue;
    in_addr address{};
    address.s_addr = static_cast<std::uint32_t>(via);  // the table holds it in network order
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) continue;
    return std::string(text.data());
  }
  return std::nullopt;
}

std::optional<std::string> DefaultGateway() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream table;
  table << file.rdbuf();
  return DefaultGatewayIn(table.str());
}

}  // namespace monitor::nat
