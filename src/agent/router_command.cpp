#include "agent/router_command.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "nat/address.h"
#include "nat/survey.h"
#include "platform/text.h"
#include "state/options.h"

namespace monitor::agent {
namespace {

// Why the first gateway won over the second, as the choice weighs them in this order.
std::string ReasonText(nat::Fact fact) {
  switch (fact) {
    case nat::Fact::kDefaultRoute:
      return "default route (only the default route's gateway forwards from the internet)";
    case nat::Fact::kConnected:
      return "connected (its WAN connection is up)";
    case nat::Fact::kExternalAddress:
      return "external address (public before private or shared, before none)";
    case nat::Fact::kProtocol:
      return "protocol (UPnP IGD v2, v1, then PCP, then NAT-PMP)";
    case nat::Fact::kTieBreak:
      break;
  }
  return "tie-break (the lower address, then name)";
}

std::string ExternalText(const std::string& address) {
  if (address.empty()) return "none";
  return address + " (" + std::string(nat::KindOf(address)) + ")";
}

// Rows of columns, each padded to its widest cell, two spaces apart, no trailing space.
void WriteTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line = "  ";
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

}  // namespace

int RunRouterCommand(std::ostream& out) {
  const nat::Options options = NatOptions();
  out << "Searching the LAN for gateways (at most " << platform::LimitText(options.discovery)
      << "; nothing is changed on the router)\n";
  out.flush();
  const nat::SurveyReport report = nat::Survey(options);

  if (report.gateway) {
    out << "Trusted gateway: " << *report.gateway << " (only its answers count)\n";
  } else {
    out << "Trusted gateway: none (the device has no default route: no answer counts)\n";
  }

  out << "\nGateways that answered:\n";
  if (report.gateways.empty()) {
    out << "  none\n";
  } else {
    std::vector<std::vector<std::string>> rows = {
        {"RANK", "PROTOCOL", "ADDRESS", "EXTERNAL ADDRESS", "CONNECTED", "NAME"}};
    for (std::size_t i = 0; i < report.gateways.size(); ++i) {
      const nat::Standing& s = report.gateways[i].standing;
      rows.push_back({std::to_string(i + 1), report.gateways[i].protocol, s.gateway, ExternalText(s.external),
                      s.connected ? "yes" : "no", s.name});
    }
    WriteTable(out, rows);
  }

  out << "\nChosen: ";
  if (report.gateways.empty()) {
    out << "none\n";
  } else {
    const nat::SurveyedGateway& best = report.gateways.front();
    out << best.protocol << " at " << best.standing.gateway << "\n";
    if (report.gateways.size() == 1) {
      out << "  why: the only gateway that answered\n";
    } else {
      out << "  why: over " << report.gateways[1].protocol << " by " << ReasonText(report.reason) << "\n";
    }
  }

  if (!report.failed.empty()) {
    out << "\nSearches that found nothing:\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, error] : report.failed) {
      // Most errors name their protocol already.
      const std::string own = name + ": ";
      rows.push_back({name + ":", error.rfind(own, 0) == 0 ? error.substr(own.size()) : error});
    }
    WriteTable(out, rows);
  }

  out << "\nIgnored:\n";
  if (report.ignored.empty()) out << "  none\n";
  for (const auto& ignored : report.ignored) out << "  " << ignored.host << ": " << ignored.reason << "\n";
  out.flush();
  return report.gateways.empty() ? 1 : 0;
}

}  // namespace monitor::agent
