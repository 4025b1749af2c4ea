// A supervision pass's context: an absolute deadline that nothing cancels earlier.
#pragma once

#include <chrono>
#include <memory>

namespace monitor::platform {

struct Context {
  std::chrono::steady_clock::time_point deadline;
};
using ContextPtr = std::shared_ptr<const Context>;

inline ContextPtr ContextWithTimeout(std::chrono::milliseconds timeout) {
  return std::make_shared<const Context>(Context{std::chrono::steady_clock::now() + timeout});
}

}  // namespace monitor::platform
