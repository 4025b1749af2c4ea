#include "agent/terminate.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

namespace monitor::agent {

void EndOnUncaughtException() {
  // One write per line, as every line of the agent.
  auto say = [](const std::string& line) {
    if (::write(2, line.data(), line.size()) < 0) return;
  };
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    say(std::string("terminate called after throwing an instance of '") + type->name() + "'\n");
    try {
      throw;
    } catch (const std::exception& e) {
      say(std::string("  what():  ") + e.what() + "\n");
    } catch (...) {
    }
  } else {
    say("terminate called without an active exception\n");
  }
  std::abort();
}

}  // namespace monitor::agent

// libstdc++'s default handler (std::terminate before any set_terminate) by its own name, so
// that its definition, and the demangler it calls, stay out of the link.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
  monitor::agent::EndOnUncaughtException();
}
}  // namespace __gnu_cxx
