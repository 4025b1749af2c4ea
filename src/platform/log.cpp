/*
 * Writes log text unbuffered to standard output or standard error through one shared loop,
 * dropping whatever is left when a write fails.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>

namespace monitor::platform::log {
namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log stream
    }
    // A short write resumes where it stopped: 4 of 10 bytes taken leaves 6 for the next pass.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void Out(std::string_view text) {
  WriteAll(STDOUT_FILENO, text);
}
void Err(std::string_view text) {
  WriteAll(STDERR_FILENO, text);
}

}  // namespace monitor::platform::log
