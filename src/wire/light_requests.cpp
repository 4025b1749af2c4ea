/*
 * Turns light requests into the shared atomics, with one lock keeping a setter's paired writes
 * together against the other setter.
 */
#include "wire/light_requests.h"

#include <mutex>

#include "state/state.h"

namespace monitor::wire {
namespace {
std::mutex light_request_lock;
}

void SetSystemLight(std::int64_t /*sys*/, std::int64_t flag) {
  std::lock_guard lock(light_request_lock);
  if (flag == 2) Chang_Red = 1;
}

void SetNetworkLight(std::int64_t flag) {
  std::lock_guard lock(light_request_lock);
  if (flag == 1) {
    Chang_green_net = 1;
    Chang_Red = 1;
  } else {
    // Chang_Red stays, since a system alarm may have raised it.
    Chang_green_net = 0;
  }
}

void ClearRequests() {
  Chang_Red = 0;
  Chang_green_net = 0;
}

}  // namespace monitor::wire
