// A node-watch clock the test steps: every Sleep waits until the test lets it
// pass (the clock then moves on by the wait's length) or its context ends, so
// the watch's intervals and pauses cost no time and come one at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "app/controller/controller_clock.h"
#include "support/sync.h"

namespace orv::test {

class StepClock : public app::WatchClock {
 public:
  Clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  bool Sleep(const Context& ctx, Clock::duration d) override {
    // Registered before mu_ is taken: it runs at once when ctx already ended.
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    waits_.push_back(d);
    parked_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return steps_ > 0 || ctx.Done(); });
    parked_ = false;
    if (ctx.Done()) return false;
    --steps_;
    now_ += d;
    return true;
  }

  // Waits until the watch waits again with no step left, and gives the length
  // of that wait; none when it did not come within the limit.
  std::optional<Clock::duration> next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kWaitLimit, [this] { return parked_ && steps_ == 0; })) return std::nullopt;
    return waits_.back();
  }
  // Lets the pending (or the next) wait pass.
  void step() {
    std::lock_guard lk(mu_);
    ++steps_;
    cv_.notify_all();
  }
  // Time passing outside any wait of the watch.
  void advance(Clock::duration d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;  // guards the members below; a leaf lock
  std::condition_variable cv_;
  Clock::time_point now_ = Clock::now();
  std::vector<Clock::duration> waits_;
  bool parked_ = false;
  int steps_ = 0;
};

}  // namespace orv::test
