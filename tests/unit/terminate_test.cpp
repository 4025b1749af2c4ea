#include "agent/terminate.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace monitor::agent {
namespace {

// std::terminate with the exception in hand, as for one that leaves a thread or a noexcept
// function (an exception leaving the death test's statement itself googletest would catch).
template <typename E>
[[noreturn]] void TerminateWith(E exception) {
  try {
    throw exception;
  } catch (...) {
    std::terminate();
  }
}

// Each case ends a child process by std::terminate and reads its standard error whole (under
// qemu-user the emulator adds a line of its own about the abort).
#define EMULATOR_LINE "(qemu: [^\n]*\n)?$"
TEST(UncaughtException, NamesItsTypeAndTextThenAborts) {
  EXPECT_DEATH(
      {
        std::set_terminate(EndOnUncaughtException);
        TerminateWith(std::runtime_error("router gone"));
      },
      "^terminate called after throwing an instance of 'St13runtime_error'\n  what\\(\\):  router "
      "gone\n" EMULATOR_LINE);
  EXPECT_DEATH(
      {
        std::set_terminate(EndOnUncaughtException);
        TerminateWith(7);
      },
      "^terminate called after throwing an instance of 'i'\n" EMULATOR_LINE);
  EXPECT_DEATH(
      {
        std::set_terminate(EndOnUncaughtException);
        std::terminate();
      },
      "^terminate called without an active exception\n" EMULATOR_LINE);
  // The default handler, without set_terminate, is the same one.
  EXPECT_DEATH(TerminateWith(std::logic_error("no set_terminate")),
               "^terminate called after throwing an instance of 'St11logic_error'\n  what\\(\\):  no "
               "set_terminate\n" EMULATOR_LINE);
}

}  // namespace
}  // namespace monitor::agent
