/*
 * Waits on the context for the requested time divided by a speed-up, while Now() stays unscaled.
 */
#include "app/controller/controller_clock.h"

namespace orv::app {
namespace {

class steadyWatchClock : public WatchClock {
 public:
  explicit steadyWatchClock(int speedup) : speedup_(speedup) {}
  Clock::time_point Now() override { return Clock::now(); }
  bool Sleep(const Context& ctx, Clock::duration d) override { return !ctx.WaitFor(d / speedup_); }

 private:
  const int speedup_;
};

}  // namespace

std::shared_ptr<WatchClock> SteadyWatchClock(int speedup) {
  // Values below 1 become 1, so Sleep never divides by zero.
  return std::make_shared<steadyWatchClock>(speedup > 1 ? speedup : 1);
}

}  // namespace orv::app
