// The outcome of an operation that can fail with a text: what it produced (also after a
// failure, as far as it got: a command's output, the port a router named) and, when it
// failed, why. Success reads as result.ok().
#pragma once

#include <optional>
#include <string>

namespace monitor::platform {

template <class T = void>
struct Result {
  T value{};
  std::optional<std::string> error;  // none: it worked

  bool ok() const { return !error; }
};

template <>
struct Result<void> {
  std::optional<std::string> error;  // none: it worked

  bool ok() const { return !error; }
};

}  // namespace monitor::platform
