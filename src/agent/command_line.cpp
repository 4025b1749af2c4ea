#include "agent/command_line.h"

#include <algorithm>

#include "agent/router_command.h"
#include "agent/status_command.h"
#include "state/settings.h"

namespace monitor::agent {
namespace {

int Status(const std::vector<std::string>& given, std::ostream& out, std::ostream& err) {
  return RunStatusCommand(std::find(given.begin(), given.end(), "--json") != given.end(), out, err);
}

int Router(const std::vector<std::string>&, std::ostream& out, std::ostream&) {
  return RunRouterCommand(out);
}

int Version(const std::vector<std::string>&, std::ostream& out, std::ostream&) {
  out << "velmor-monitor " << settings.version << "\n";
  return 0;
}

int Help(const std::vector<std::string>&, std::ostream& out, std::ostream&) {
  out << Usage();
  return 0;
}

}  // namespace

const std::vector<CommandForm>& CommandForms() {
  static const std::vector<CommandForm> forms = {
      {"status", {"--json"}, Status},
      {"router", {}, Router},
      {"--version", {}, Version},
      {"--help", {}, Help},
  };
  return forms;
}

std::string Usage() {
  return "usage: velmor-monitor                  the agent, as systemd starts it (no arguments)\n"
         "       velmor-monitor status [--json]  whether the running agent is well, and if not why\n"
         "       velmor-monitor router           the gateways of the LAN, looked at once, nothing changed\n"
         "       velmor-monitor --version        the version\n"
         "       velmor-monitor --help           this text\n"
         "status exits with 0 when all is well, 1 when degraded, 3 when no agent runs.\n"
         "Every line the agent writes, and what to do about it: velmor-monitor(8).\n";
}

std::optional<int> RunCommandLine(const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err) {
  if (args.empty()) return std::nullopt;
  for (const CommandForm& form : CommandForms()) {
    if (args[0] != form.name) continue;
    std::vector<std::string> given(args.begin() + 1, args.end());
    bool fits = true;
    for (std::size_t i = 0; i < given.size(); ++i) {
      const bool known = std::find(form.options.begin(), form.options.end(), given[i]) != form.options.end();
      const bool again = std::find(given.begin(), given.begin() + static_cast<std::ptrdiff_t>(i), given[i]) !=
                         given.begin() + static_cast<std::ptrdiff_t>(i);
      fits = fits && known && !again;
    }
    if (fits) return form.run(given, out, err);
    break;
  }
  err << Usage();
  return kUsageStatus;
}

}  // namespace monitor::agent
