// A supervision pass's context: an absolute deadline that nothing cancels earlier; and how
// often the waits that a cancel request can end look for one.
#pragma once

#include <chrono>
#include <memory>

namespace monitor::platform {

struct Context {
  std::chrono::steady_clock::time_point deadline;
};
using ContextPtr = std::shared_ptr<const Context>;

// The step of every wait that watches a cancel flag: how soon a cancel request is seen.
inline constexpr std::chrono::milliseconds kCancelPoll{20};

inline ContextPtr ContextWithTimeout(std::chrono::milliseconds timeout) {
  return std::make_shared<const Context>(Context{std::chrono::steady_clock::now() + timeout});
}

}  // namespace monitor::platform
