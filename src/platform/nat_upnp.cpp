// The UPnP IGD back-end on miniupnpc (IGDv1 and v2, WANIPConnection and WANPPPConnection).
#include <arpa/inet.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "platform/nat_backends.h"

namespace monitor::platform::nat::detail {
namespace {

using std::chrono::milliseconds;

constexpr int kConflictInMappingEntry = 718;
constexpr int kOnlyPermanentLeasesSupported = 725;
constexpr int kInvalidAction = 401;
constexpr int kOptionalActionNotImplemented = 602;
// With the internal and the remembered port this makes at most five candidates in UpnpAdd.
constexpr int kAlternatives = 3;  // other external ports tried after a conflict

// Whole seconds are shown as such: 5000 gives "5 s", 1500 gives "1500 ms".
std::string Limit(milliseconds limit) {
  auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string Failure(const std::string& action, int code) {
  const char* text = strupnperror(code);
  std::string out = "UPnP " + action + ": error " + std::to_string(code);
  if (text != nullptr) out += std::string(" ") + text;
  return out;
}

std::string Silent(const std::string& action, milliseconds limit) {
  return "UPnP " + action + ": no answer within " + Limit(limit);
}

std::string Upper(std::string text) {
  // The unsigned char parameter matters: toupper is undefined for negative values other than EOF,
  // which a plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// miniupnpc puts the description into the SOAP body as it is.
std::string EscapeXml(const std::string& text) {
  // One pass over the input, so an ampersand written by an earlier replacement isn't escaped
  // again: "a<b & c" becomes "a&lt;b &amp; c".
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The device's own address on the link towards host: the source address the kernel picks
// for it (no packet is sent).
std::string LocalAddressTowards(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return {};
  start += 3;
  auto end = url.find_first_of(":/", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // Only completes the address for connect; no datagram goes to this port.
  peer.sin_port = htons(1900);
  if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // connect makes the kernel choose a route and with it a source address, which getsockname then
  // reads back.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &self.sin_addr, text.data(), text.size()) != nullptr) out = text.data();
  }
  ::close(fd);
  return out;
}

std::uint16_t Alternative(std::uint16_t internal_port, int k) {
  // internal + 10000·k, folded into 1024..65535: easy to recognise on a router's list.
  int port = internal_port + 10000 * k;
  // 8080 with k = 1 gives 18080 and needs no folding. 60000 with k = 1 gives 70000, which folds to
  // 1024 + 68976 % 64512 = 5488.
  if (port > 65535) port = 1024 + (port - 1024) % (65536 - 1024);
  return static_cast<std::uint16_t>(port);
}

// Carries the result out of a bounded call by value. text is the external address or the port
// AddAnyPortMapping reserved, and stays empty for AddPortMapping.
struct Reply {
  int code = 0;
  std::string text;
};

}  // namespace

// Gets a gateway description from root_url or, when that is empty, from a network search, copies
// what the SOAP calls need into an Igd and accepts it only once its external address could be
// read.
UpnpFound UpnpDiscover(const std::string& root_url, milliseconds budget, milliseconds soap_limit) {
  UPNPUrls urls{};
  IGDdatas data{};
  std::array<char, 64> lan{};
  if (!root_url.empty()) {
    if (UPNP_GetIGDFromUrl(root_url.c_str(), &urls, &data, lan.data(), lan.size()) != 1) {
      return {std::nullopt, "", "no gateway description at " + root_url};
    }
  } else {
    // A fifth of the budget, kept within 200..2000 ms: 5000 gives 1000, 500 gives 200 and 20000
    // gives 2000.
    int delay = static_cast<int>(std::clamp<milliseconds::rep>(budget.count() / 5, 200, 2000));
    int error = 0;
    UPNPDev* devices = upnpDiscover(delay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (devices == nullptr) {
      // A null list with error 0 means that the search ran and nobody answered; other values mean
      // that the search itself failed.
      return {std::nullopt, "", error == 0 ? "no answer to the search" : "search failed (" + std::to_string(error) + ")"};
    }
    // Whether the IGD calls itself connected does not matter (routers with a reserved WAN
    // address say "not connected" and still forward): the external address decides below.
#if MINIUPNPC_API_VERSION >= 18
    std::array<char, 64> wan{};
    int found = UPNP_GetValidIGD(devices, &urls, &data, lan.data(), lan.size(), wan.data(), wan.size());
    // From API 18 on, 2 means a gateway with a reserved WAN address and 3 one that isn't
    // connected; both are let through.
    bool igd = found >= 1 && found <= 3;
#else
    int found = UPNP_GetValidIGD(devices, &urls, &data, lan.data(), lan.size());
    // In the older API 2 is the unconnected gateway and 3 a device that is no gateway, so the
    // accepted range is shorter here.
    bool igd = found == 1 || found == 2;
#endif
    // urls and data hold their own copies, so the list can go before they are used.
    freeUPNPDevlist(devices);
    if (!igd) {
      // With 0 no URLs were filled in. Other results may have allocated them, even for a device
      // that is turned down here.
      if (found != 0) FreeUPNPUrls(&urls);
      return {std::nullopt, "", "no Internet gateway among the devices that answered"};
    }
  }
  Igd igd;
  // Copied into strings before FreeUPNPUrls releases the C string below; swapping the two would
  // read freed memory.
  igd.control_url = urls.controlURL ? urls.controlURL : "";
  igd.service_type = data.first.servicetype;
  FreeUPNPUrls(&urls);
  if (igd.control_url.empty() || igd.service_type.empty()) {
    return {std::nullopt, "", "the gateway offers no WAN connection service"};
  }
  // The router forwards to this address, so the kernel's choice towards the control URL comes
  // first and the address miniupnpc reported is only the fallback.
  igd.lan_address = LocalAddressTowards(igd.control_url);
  if (igd.lan_address.empty()) igd.lan_address = lan.data();
  igd.v2 = igd.service_type.find("WANIPConnection:2") != std::string::npos;
  Answer address = UpnpExternalAddress(igd, soap_limit);
  if (address.error) return {std::nullopt, "", address.error};
  return {std::move(igd), address.text, std::nullopt};
}

Answer UpnpExternalAddress(const Igd& igd, milliseconds soap_limit) {
  auto reply = RunBounded<Reply>(
      [igd] {
        std::array<char, 64> ip{};
        int code = UPNP_GetExternalIPAddress(igd.control_url.c_str(), igd.service_type.c_str(), ip.data());
        ip.back() = '\0';
        return Reply{code, ip.data()};
      },
      Clock::now() + soap_limit);
  if (!reply) return {"", 0, Silent("GetExternalIPAddress", soap_limit)};
  if (reply->code != UPNPCOMMAND_SUCCESS) return {"", 0, Failure("GetExternalIPAddress", reply->code)};
  if (auto bad = CheckAddress(reply->text)) return {"", 0, bad};
  return {reply->text, 0, std::nullopt};
}

Answer UpnpAdd(Igd& igd, const std::string& protocol, std::uint16_t internal_port, std::uint16_t remembered,
               const std::string& description, std::chrono::seconds lease, milliseconds soap_limit) {
  // The order of asking: internal port 8080 with 9000 remembered gives 8080, 9000, 18080, 28080,
  // 38080. A remembered port of 0 means none, and one equal to internal_port is left out so that
  // it isn't asked for twice.
  std::vector<std::uint16_t> ports{internal_port};
  if (remembered != 0 && remembered != internal_port) ports.push_back(remembered);
  for (int k = 1; k <= kAlternatives; ++k) ports.push_back(Alternative(internal_port, k));

  const std::string proto = Upper(protocol);
  const std::string internal = std::to_string(internal_port);
  const std::string desc = EscapeXml(description);
  bool any = igd.v2;  // IGDv2 picks a free port itself
  std::string last_error;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const std::string external = std::to_string(ports[i]);
    const std::string action = any ? "AddAnyPortMapping" : "AddPortMapping";
    // A lease of 0 asks for a mapping that doesn't expire, the only kind such a router accepts.
    const std::string lease_text = igd.permanent_only ? "0" : std::to_string(lease.count());
    auto reply = RunBounded<Reply>(
        [igd, any, external, internal, desc, proto, lease_text] {
          std::array<char, 16> reserved{};
          int code =
              any ? UPNP_AddAnyPortMapping(igd.control_url.c_str(), igd.service_type.c_str(), external.c_str(),
                                           internal.c_str(), igd.lan_address.c_str(), desc.c_str(), proto.c_str(),
                                           nullptr, lease_text.c_str(), reserved.data())
                  : UPNP_AddPortMapping(igd.control_url.c_str(), igd.service_type.c_str(), external.c_str(),
                                        internal.c_str(), igd.lan_address.c_str(), desc.c_str(), proto.c_str(),
                                        nullptr, lease_text.c_str());
          reserved.back() = '\0';
          return Reply{code, reserved.data()};
        },
        Clock::now() + soap_limit);
    // Silence ends the attempts: the router may have made this mapping after all, and asking for
    // the next port could leave two.
    if (!reply) return {"", 0, Silent(action, soap_limit)};
    if (reply->code == kOnlyPermanentLeasesSupported && !igd.permanent_only) {
      // Set in the caller's igd, so later calls start with a lease of 0. The check above lets this
      // repeat happen only once.
      igd.permanent_only = true;  // and from now on
      // Cancels the loop's ++i so that the same port is asked for again. At i = 0 the unsigned
      // index wraps round and the increment brings it back to 0.
      --i;
      continue;
    }
    if (any && (reply->code == kInvalidAction || reply->code == kOptionalActionNotImplemented)) {
      // The gateway lacks AddAnyPortMapping, so the same port is asked for with AddPortMapping.
      // This change is local to the call. With both repeats and five ports, at most seven requests
      // go out.
      any = false;
      --i;
      continue;
    }
    if (reply->code == UPNPCOMMAND_SUCCESS) {
      // AddPortMapping grants exactly the port asked for, so there is nothing to read from the
      // reply.
      if (!any) return {external, ports[i], std::nullopt};
      // The reserved port as the router names it; 0 when it names none we can read.
      std::int64_t port = 0;
      const std::string& text = reply->text;
      // At most five digits, so stoll can't overflow or throw. "70000" passes this test and is
      // turned into 0 by the range check below.
      if (!text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), ::isdigit)) {
        port = std::stoll(text);
        if (port > 65535) port = 0;
      }
      return {std::to_string(port), port, std::nullopt};
    }
    last_error = Failure(action, reply->code);
    // Only a conflict can be cured by another port. Any other error would meet the next candidate
    // too, so the loop ends with this one's text.
    if (reply->code != kConflictInMappingEntry) break;
  }
  return {"", 0, last_error};
}

std::optional<std::string> UpnpDelete(const Igd& igd, const std::string& protocol, std::uint16_t external_port,
                                      milliseconds soap_limit) {
  const std::string proto = Upper(protocol);
  const std::string external = std::to_string(external_port);
  auto reply = RunBounded<int>(
      [igd, proto, external] {
        return UPNP_DeletePortMapping(igd.control_url.c_str(), igd.service_type.c_str(), external.c_str(),
                                      proto.c_str(), nullptr);
      },
      Clock::now() + soap_limit);
  if (!reply) return Silent("DeletePortMapping", soap_limit);
  // Every code but success is reported, including the one for a mapping the router doesn't have.
  if (*reply != UPNPCOMMAND_SUCCESS) return Failure("DeletePortMapping", *reply);
  return std::nullopt;
}

}  // namespace monitor::platform::nat::detail
