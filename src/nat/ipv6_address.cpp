/*
 * Turns the kernel's two IPv6 tables, addresses and routes, into typed entries and picks from them
 * the address and the next hop to use. Both readers load their table through one capped read and
 * pass it to a parser that needs only text. Each line is split into views of that text, its
 * hexadecimal fields are checked, and what the result keeps is copied out before the text goes. A
 * malformed line is dropped alone; the lines around it still count.
 */
#include "nat/ipv6_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/text.h"

namespace monitor::nat {
namespace {

// The kernel's list holds a line per address; a cap keeps a strange /proc from costing memory.
constexpr std::size_t kListCap = 256u << 10;

// None for an empty field, too many digits or any other character, so a sign or a "0x" prefix is
// refused as well. The callers allow at most 8 digits, which a 32-bit unsigned holds without
// overflow. "1f" gives 1 * 16 + 15 = 31.
std::optional<unsigned> Hex(std::string_view text, std::size_t max_digits) {
  if (text.empty() || text.size() > max_digits) return std::nullopt;
  unsigned out = 0;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out = out * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  }
  return out;
}

// A run of blanks is one separator and blanks at either end give no field, so column padding does
// not shift the positions. The views point into line and must not outlive its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<Ipv6Entry> ParseLine(std::string_view line) {
  auto fields = Fields(line);
  // The length check keeps the sixteen two-digit cuts below within the field.
  if (fields.size() != 6 || fields[0].size() != 32) return std::nullopt;
  Ipv6Entry out;
  for (std::size_t i = 0; i < 16; ++i) {
    auto byte = Hex(fields[0].substr(2 * i, 2), 2);
    if (!byte) return std::nullopt;
    out.address[i] = static_cast<std::uint8_t>(*byte);
  }
  auto index = Hex(fields[1], 8);
  auto prefix = Hex(fields[2], 2);
  auto scope = Hex(fields[3], 2);
  auto flags = Hex(fields[4], 2);
  // Index and scope only prove the line's form and are not kept. The prefix is hexadecimal too:
  // "40" is 64, and "80" (128) is the longest taken.
  if (!index || !prefix || *prefix > 128 || !scope || !flags) return std::nullopt;
  out.prefix_length = *prefix;
  out.flags = *flags;
  out.interface = std::string(fields[5]);
  return out;
}

std::optional<Ipv6Bytes> Address(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Ipv6Bytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    auto byte = Hex(hex.substr(2 * i, 2), 2);
    if (!byte) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*byte);
  }
  return out;
}

// Whole lines of a kernel list read from path, at most kListCap of them.
std::string ReadList(const char* path) {
  // An unreadable file becomes an empty text, which both parsers turn into no result. A text of
  // exactly kListCap bytes is treated as cut, since its size cannot tell it from a longer one.
  std::optional<std::string> text = platform::ReadFileStart(path, kListCap);
  if (!text) return {};
  // A list cut by the cap would end in half a line: keep whole lines only.
  if (text->size() == kListCap) text->resize(text->rfind('\n') == std::string::npos ? 0 : text->rfind('\n'));
  return *text;
}

template <class Each>
void ForEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    auto end = text.find('\n');
    each(text.substr(0, end));
    // Without this break the last unterminated line would repeat forever: npos + 1 wraps to 0 and
    // removes nothing.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

constexpr unsigned kRouteUp = 0x0001;       // RTF_UP
constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY

}  // namespace

std::optional<Ipv6Route> ParseDefaultIpv6Route(std::string_view text) {
  std::optional<Ipv6Route> best;
  ForEachLine(text, [&](std::string_view line) {
    auto fields = Fields(line);
    if (fields.size() != 10) return;
    auto destination = Address(fields[0]);
    auto prefix = Hex(fields[1], 2);
    auto gateway = Address(fields[4]);
    auto metric = Hex(fields[5], 8);
    auto flags = Hex(fields[8], 8);
    if (!destination || !prefix || !gateway || !metric || !flags) return;
    const bool any =
        std::all_of(destination->begin(), destination->end(), [](std::uint8_t b) { return b == 0; });
    // An all-zero next hop names no router to talk to, so such a default route is passed over.
    const bool none = std::all_of(gateway->begin(), gateway->end(), [](std::uint8_t b) { return b == 0; });
    if (!any || *prefix != 0 || none || (*flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway))
      return;
    // Strictly less: of two routes with equal metrics the one listed first stays.
    if (!best || *metric < best->metric) best = Ipv6Route{*gateway, std::string(fields[9]), *metric};
  });
  return best;
}

std::optional<Ipv6Route> ReadDefaultIpv6Route(const char* path) {
  return ParseDefaultIpv6Route(ReadList(path));
}

std::string Ipv6HostOf(const Ipv6Route& route) {
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80.
  const bool link_local = route.gateway[0] == 0xfe && (route.gateway[1] & 0xc0) == 0x80;
  return Ipv6Text(route.gateway) + (link_local ? "%" + route.interface : "");
}

std::vector<Ipv6Entry> ParseIfInet6(std::string_view text) {
  std::vector<Ipv6Entry> out;
  ForEachLine(text, [&](std::string_view line) {
    if (auto entry = ParseLine(line)) out.push_back(std::move(*entry));
  });
  return out;
}

std::vector<Ipv6Entry> ReadIfInet6(const char* path) {
  return ParseIfInet6(ReadList(path));
}

bool IsGlobalIpv6(const Ipv6Bytes& a) {
  const bool first80_zero = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
  if (first80_zero && ((a[10] == 0 && a[11] == 0) || (a[10] == 0xff && a[11] == 0xff)))
    return false;                                           // ::, ::1, IPv4-compatible, IPv4-mapped
  if (a[0] == 0xff) return false;                           // multicast
  // Clearing the lowest bit lets one comparison cover both fc and fd.
  if ((a[0] & 0xfe) == 0xfc) return false;                  // unique local, fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local, fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // site-local, fec0::/10
  return true;
}

std::optional<Ipv6Entry> ChooseGlobalIpv6(const std::vector<Ipv6Entry>& entries) {
  const Ipv6Entry* best = nullptr;
  auto rank = [](const Ipv6Entry& e) { return (e.flags & kIfaTemporary) != 0 ? 1 : 0; };
  for (const Ipv6Entry& e : entries) {
    if (!IsGlobalIpv6(e.address)) continue;
    // Optimistic addresses are tentative as well while their check runs.
    if ((e.flags & (kIfaTentative | kIfaDadFailed | kIfaDeprecated)) != 0) continue;
    // Stable ranks 0 and temporary 1. Within a rank the arrays compare byte by byte from the
    // first, which is numeric order for an address, so the order of the list does not matter.
    if (best == nullptr || rank(e) < rank(*best) || (rank(e) == rank(*best) && e.address < best->address))
      best = &e;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string Ipv6Text(const Ipv6Bytes& address) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (inet_ntop(AF_INET6, address.data(), text.data(), text.size()) == nullptr) return {};
  return text.data();
}

}  // namespace monitor::nat
