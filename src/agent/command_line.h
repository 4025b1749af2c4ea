// The agent's command line. None: the agent itself, as the service manager starts it. The
// other forms are for the people who look after the device; none of them takes the lock, runs
// a device command or sends anything to the server.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace monitor::agent {

// One form: its first argument, the options it takes after it, and what it does (the options
// given, its standard output and error; returns the exit status).
struct CommandForm {
  const char* name;
  std::vector<std::string> options;
  int (*run)(const std::vector<std::string>& given, std::ostream& out, std::ostream& err);
};

// Exit status of a command line no form takes: the usage went to standard error.
inline constexpr int kUsageStatus = 2;

// The forms, in the order the usage names them.
const std::vector<CommandForm>& CommandForms();
// The usage text.
std::string Usage();

// args: the arguments after the program's name. None: returns none (the agent is to run).
// Otherwise runs the form they name, or writes the usage to err (kUsageStatus).
std::optional<int> RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace monitor::agent
