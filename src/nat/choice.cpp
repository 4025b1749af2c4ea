#include "nat/choice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "nat/address.h"
#include "platform/text.h"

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

// Better's facts in its order, lower first; the last two are the tie-break.
auto Key(const Standing& s, std::string_view default_gateway) {
  return std::make_tuple(!(!default_gateway.empty() && s.gateway == default_gateway), !s.connected,
                         ReachOrder(s.external), s.rank, std::string_view(s.gateway),
                         std::string_view(s.name));
}

}  // namespace

bool Better(const Standing& a, const Standing& b, std::string_view default_gateway) {
  return Key(a, default_gateway) < Key(b, default_gateway);
}

Fact Decisive(const Standing& a, const Standing& b, std::string_view default_gateway) {
  const auto x = Key(a, default_gateway), y = Key(b, default_gateway);
  if (std::get<0>(x) != std::get<0>(y)) return Fact::kDefaultRoute;
  if (std::get<1>(x) != std::get<1>(y)) return Fact::kConnected;
  if (std::get<2>(x) != std::get<2>(y)) return Fact::kExternalAddress;
  if (std::get<3>(x) != std::get<3>(y)) return Fact::kProtocol;
  return Fact::kTieBreak;
}

std::optional<std::string> DefaultGatewayIn(std::string_view route_table) {
  constexpr unsigned kUp = 0x1, kGateway = 0x2;  // RTF_UP, RTF_GATEWAY
  // A hexadecimal field as strtoul reads it (a prefix of digits, "0x" allowed); nothing when
  // it holds no digits or does not fit.
  auto hex = [](const std::string& field) -> std::optional<unsigned long> {
    // strtoul sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // field.
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(field.c_str(), &end, 16);
    if (end == field.c_str() || errno == ERANGE) return std::nullopt;
    return value;
  };
  bool header = true;  // the column names
  while (!route_table.empty()) {
    const std::size_t end = route_table.find('\n');
    std::string_view line = route_table.substr(0, end);
    // Consumed before any continue below, so each pass shortens the table and the loop ends, even
    // without a final newline.
    route_table.remove_prefix(end == std::string_view::npos ? route_table.size() : end + 1);
    if (header) {
      header = false;
      continue;
    }
    // Iface, Destination, Gateway, Flags, RefCnt, Use, Metric, Mask: the first eight fields.
    std::vector<std::string> fields;
    while (fields.size() < 8) {
      const std::size_t start = line.find_first_not_of(platform::kAsciiSpace);
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(platform::kAsciiSpace), line.size());
      fields.emplace_back(line.substr(0, stop));
      line.remove_prefix(stop);
    }
    // Skips blank or cut-off lines and makes fields[7] safe to index.
    if (fields.size() < 8) continue;
    const auto dest = hex(fields[1]), via = hex(fields[2]), bits = hex(fields[3]), netmask = hex(fields[7]);
    if (!dest || !via || !bits || !netmask) continue;
    if (*dest != 0 || *netmask != 0 || (*bits & (kUp | kGateway)) != (kUp | kGateway) || *via == 0) continue;
    // Where unsigned long has 64 bits, the cast below would silently drop the excess.
    if (*via > 0xffffffffUL) continue;
    in_addr address{};
    // On a little-endian machine "0101A8C0" is stored as bytes C0 A8 01 01, giving 192.168.1.1.
    address.s_addr = static_cast<std::uint32_t>(*via);  // the table holds it in network order
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &address, text.data(), text.size()) == nullptr) continue;
    return std::string(text.data());
  }
  return std::nullopt;
}

std::optional<std::string> DefaultGateway() {
  std::optional<std::string> table = platform::ReadFileStart("/proc/net/route");
  // An unreadable table looks the same to callers as one without a default route.
  if (!table) return std::nullopt;
  return DefaultGatewayIn(*table);
}

}  // namespace monitor::nat
