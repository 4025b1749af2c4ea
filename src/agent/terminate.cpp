#include "agent/terminate.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/log.h"

namespace monitor::agent {

void EndOnUncaughtException() {
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    platform::log::Err(std::string("terminate called after throwing an instance of '") + type->name() +
                       "'\n");
    try {
      throw;
    } catch (const std::exception& e) {
      platform::log::Err(std::string("  what():  ") + e.what() + "\n");
    } catch (...) {
    }
  } else {
    platform::log::Err("terminate called without an active exception\n");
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
