// sim-router: the simulated router as a process, for the demo. Prints one line per request
// on the standard output and appends it as JSON to the record file; ends on SIGINT/SIGTERM
// with a line listing the mappings still in its table.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>

#include "sim/router/router.h"

namespace {

const char kUsage[] =
    "usage: sim-router [--http ADDRESS:PORT] [--natpmp ADDRESS:PORT | --no-natpmp] [--external-ip TEXT]\n"
    "                  [--igd-version 1|2] [--record FILE] [--permanent-only] [--occupy PORT]\n"
    "                  [--pcp | --pcp-only] [--pcp-min-lifetime SECONDS] [--ipv6-firewall]\n"
    "                  [--firewall-address IPV6 [--firewall-dual-stack]]\n"
    "                  [--fault OPERATION:KIND[:CODE]:TIMES[:PORT]]... [--ssdp ADDRESS:PORT]\n"
    "                  [--lease-refusal CODE] [--new-port-every-add] [--lease-cap SECONDS] "
    "[--readd-conflict]\n"
    "                  [--foreign PORT:CLIENT:INTERNAL]... [--epoch steady|flip|fall]\n"
    "                  [--answer-only PORT[,PORT]...]\n"
    "  defaults: --http 127.0.0.1:61900 --natpmp 127.0.0.1:5351 --external-ip 198.51.100.1 --igd-version 1\n"
    "  OPERATION: address, add, delete, read, any, describe; KIND: error (with CODE), zero (port 0), "
    "silence,\n"
    "  slow (CODE: ms before the answer), trickle (CODE: ms between the bytes of a never-ending reply),\n"
    "  forget (an add answered as granted but not kept)\n"
    "  --pcp: PCP (RFC 6887) beside NAT-PMP on its port; --pcp-only: NAT-PMP answered UNSUPP_VERSION\n"
    "  --ipv6-firewall: with --igd-version 2, IPv6 pinholes (WANIPv6FirewallControl:1, /ctl/IP6FCtl)\n"
    "  for the sender's own address; serve HTTP on an IPv6 address (--http ::1:PORT) for them, or\n"
    "  only the firewall service on one (--firewall-address ::1, a port of its own; with\n"
    "  --firewall-dual-stack the HTTP port, the service described relative and answered on both)\n"
    "  --epoch: NAT-PMP's and PCP's epoch as it is, going back and forth every other answer, or\n"
    "  falling with every answer; --answer-only: PCP MAPs of other internal ports carried out, answers lost\n"
    "  SIGHUP reboots the router: table lost, UPnP on a new HTTP port, NAT-PMP epoch from 0\n";

// Splits at the last colon, so an IPv6 address needs no brackets: "::1:61900" gives host "::1" and
// port 61900. Port 0 is accepted. *host is already written when the port turns out to be out of
// range, so use neither output after false.
bool SplitHostPort(const std::string& text, std::string* host, std::uint16_t* port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  *host = text.substr(0, colon);
  long value = std::strtol(text.c_str() + colon + 1, nullptr, 10);
  if (value < 0 || value > 65535) return false;
  *port = static_cast<std::uint16_t>(value);
  return true;
}

// Reads OPERATION:KIND[:CODE]:TIMES[:PORT]. "add:error:501:2:6012" splits into five parts: code
// 501, times 2, port 6012. "add:zero:1" has no code, so its third part is the count. On false the
// fault may be partly filled in.
bool ParseFault(const std::string& text, monitor::sim::Fault* fault) {
  using monitor::sim::Fault;
  using monitor::sim::Operation;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto colon = text.find(':', start);
    // The piece after the last colon is pushed before the loop ends, so even an empty text yields
    // one part.
    parts.push_back(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The shortest form is operation, kind and count; the check also makes parts[1] and parts[2]
  // valid below.
  if (parts.size() < 3) return false;
  const std::string& op = parts[0];
  if (op == "address")
    fault->operation = Operation::kAddress;
  else if (op == "add")
    fault->operation = Operation::kAdd;
  else if (op == "delete")
    fault->operation = Operation::kDelete;
  else if (op == "any")
    fault->operation = Operation::kAny;
  else if (op == "describe")
    fault->operation = Operation::kDescription;
  else if (op == "read")
    fault->operation = Operation::kRead;
  else
    return false;
  // Index of the count: 2 for kinds without a code, moved to 3 for those that carry one.
  std::size_t next = 2;
  if (parts[1] == "error" || parts[1] == "slow" || parts[1] == "trickle") {
    // A code pushes the count to parts[3], which the check for three parts above does not cover.
    if (parts.size() < 4) return false;
    fault->kind = parts[1] == "error"  ? Fault::Kind::kError
                  : parts[1] == "slow" ? Fault::Kind::kSlow
                                       : Fault::Kind::kTrickle;
    fault->code = std::atoi(parts[2].c_str());
    next = 3;
  } else if (parts[1] == "zero") {
    fault->kind = Fault::Kind::kPortZero;
  } else if (parts[1] == "silence") {
    fault->kind = Fault::Kind::kSilence;
  } else if (parts[1] == "forget") {
    fault->kind = Fault::Kind::kForget;
  } else {
    return false;
  }
  fault->times = std::atoi(parts[next].c_str());
  // Without a port the field keeps the default that Fault gives it.
  if (parts.size() > next + 1) fault->internal_port = std::atoll(parts[next + 1].c_str());
  // atoi gives 0 for text that is not a number, so such a count is refused along with zero and
  // negative ones.
  return fault->times > 0;
}

}  // namespace

int main(int argc, char** argv) {
  monitor::sim::RouterOptions options;
  options.http_port = 61900;
  options.natpmp_port = 5351;
  std::vector<monitor::sim::Fault> faults;
  std::vector<long> occupied;
  bool permanent_only = false;
  int lease_refusal = 0;
  bool new_port_every_add = false;
  long lease_cap = 0;
  bool readd_conflict = false;
  struct Foreign {
    long port = 0, internal = 0;
    std::string client;
  };
  std::vector<Foreign> foreign;
  auto epoch = monitor::sim::Router::EpochMode::kSteady;
  std::set<std::int64_t> answered;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--http") {
      if (!SplitHostPort(value(), &options.http_address, &options.http_port)) return std::cerr << kUsage, 2;
    } else if (arg == "--natpmp") {
      std::uint16_t port = 0;
      if (!SplitHostPort(value(), &options.natpmp_address, &port)) return std::cerr << kUsage, 2;
      options.natpmp_port = port;
    } else if (arg == "--no-natpmp") {
      options.natpmp_port.reset();
    } else if (arg == "--external-ip") {
      options.external_address = value();
    } else if (arg == "--igd-version") {
      options.igd_version = std::atoi(value().c_str()) == 2 ? 2 : 1;
    } else if (arg == "--record") {
      options.record_file = value();
    } else if (arg == "--pcp") {
      options.pcp = true;
    } else if (arg == "--pcp-only") {
      options.pcp = true;
      options.natpmp = false;
    } else if (arg == "--pcp-min-lifetime") {
      options.pcp_min_lifetime = static_cast<std::uint32_t>(std::strtoul(value().c_str(), nullptr, 10));
    } else if (arg == "--ipv6-firewall") {
      options.ipv6_firewall = true;
    } else if (arg == "--firewall-address") {
      options.firewall_address = value();
    } else if (arg == "--firewall-dual-stack") {
      options.firewall_dual_stack = true;
    } else if (arg == "--permanent-only") {
      permanent_only = true;
    } else if (arg == "--occupy") {
      occupied.push_back(std::atol(value().c_str()));
    } else if (arg == "--ssdp") {
      std::uint16_t port = 0;
      if (!SplitHostPort(value(), &options.ssdp_address, &port)) return std::cerr << kUsage, 2;
      options.ssdp_port = port;
    } else if (arg == "--lease-refusal") {
      lease_refusal = std::atoi(value().c_str());
    } else if (arg == "--new-port-every-add") {
      new_port_every_add = true;
    } else if (arg == "--lease-cap") {
      lease_cap = std::atol(value().c_str());
    } else if (arg == "--readd-conflict") {
      readd_conflict = true;
    } else if (arg == "--foreign") {
      std::string text = value();
      auto first = text.find(':'), last = text.rfind(':');
      if (first == std::string::npos || first == last) return std::cerr << kUsage, 2;
      foreign.push_back({std::atol(text.c_str()), std::atol(text.c_str() + last + 1),
                         text.substr(first + 1, last - first - 1)});
    } else if (arg == "--epoch") {
      const std::string mode = value();
      using Mode = monitor::sim::Router::EpochMode;
      if (mode != "steady" && mode != "flip" && mode != "fall") return std::cerr << kUsage, 2;
      epoch = mode == "flip" ? Mode::kFlip : mode == "fall" ? Mode::kFall : Mode::kSteady;
    } else if (arg == "--answer-only") {
      const std::string list = value();
      for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        answered.insert(std::atol(list.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    } else if (arg == "--fault") {
      monitor::sim::Fault fault;
      if (!ParseFault(value(), &fault)) return std::cerr << kUsage, 2;
      faults.push_back(fault);
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }

  // Taken by sigwait below, not by their default action.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  monitor::sim::Router router;
  router.OnRequest([](const monitor::sim::RouterRequest& request) {
    std::string line = request.Line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  if (!router.Start(options)) {
    std::cerr << "sim-router: cannot listen on " << router.start_error()
              << " (is another sim-router, demo or test using the port?)\n";
    return 1;
  }
  router.SetPermanentOnly(permanent_only);
  if (lease_refusal != 0) router.SetLeaseRefusal(lease_refusal);
  router.SetNewPortOnEveryAdd(new_port_every_add);
  router.SetLeaseCap(lease_cap);
  router.SetReaddConflict(readd_conflict);
  for (const auto& f : foreign) router.AddForeignMapping("TCP", f.port, f.client, f.internal, "neighbour");
  for (long port : occupied) {
    router.Occupy("TCP", port);
    router.Occupy("UDP", port);
  }
  for (const auto& fault : faults) router.AddFault(fault);
  router.SetEpochMode(epoch);
  router.LoseAnswersExcept(answered);
  const char* udp = !options.pcp ? "NAT-PMP" : options.natpmp ? "NAT-PMP and PCP" : "PCP only";
  std::printf("sim-router: UPnP %s, %s %s, external address %s\n", router.RootUrl().c_str(), udp,
              options.natpmp_port
                  ? (options.natpmp_address + ":" + std::to_string(router.natpmp_port())).c_str()
                  : "off",
              options.external_address.c_str());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&signals, &sig) == 0 && sig == SIGHUP) {
    if (!router.Reboot()) {
      std::cerr << "sim-router: reboot failed: " << router.start_error() << "\n";
      return 1;
    }
    std::printf("sim-router: rebooted, table lost, UPnP %s\n", router.RootUrl().c_str());
    std::fflush(stdout);
  }
  router.Stop();
  // What a client left behind on the way out: the demo's proof that the agent cleaned up.
  std::string left;
  for (const auto& m : router.Mappings())
    left += " " + m.protocol + " " + std::to_string(m.external_port) + " -> " + m.internal_client + ":" +
            std::to_string(m.internal_port);
  std::printf("sim-router: stopping, mappings left:%s\n", left.empty() ? " none" : left.c_str());
  return 0;
}
