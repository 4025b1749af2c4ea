// When the requests of one kind reached a simulated router, taken by its request observer (so
// the router has no other observer meanwhile). Header only, as sim_router.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sim/router/router.h"

namespace monitor::testing {

class RouterArrivals {
 public:
  using Clock = std::chrono::steady_clock;

  RouterArrivals(sim::Router& router, std::function<bool(const sim::RouterRequest&)> counts)
      : shared_(std::make_shared<Shared>()) {
    // The router may still call its observer while it stops, after this object is gone.
    router.OnRequest([shared = shared_, counts = std::move(counts)](const sim::RouterRequest& request) {
      if (!counts(request)) return;
      std::lock_guard lock(shared->mutex);
      shared->times.push_back(Clock::now());
      shared->requests.push_back(request);
      shared->changed.notify_all();
    });
  }

  // True once count of them have come, false when limit passed first.
  bool WaitFor(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->times.size() >= count; });
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->times;
  }
  std::vector<sim::RouterRequest> Requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
  }
  // The time between each request and the next.
  std::vector<std::chrono::milliseconds> Gaps() const {
    const auto times = Times();
    std::vector<std::chrono::milliseconds> out;
    for (std::size_t i = 1; i < times.size(); ++i)
      out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(times[i] - times[i - 1]));
    return out;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> times;
    std::vector<sim::RouterRequest> requests;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace monitor::testing
