#include "app/controller/controller_clock.h"

namespace orv::app {
namespace {

class steadyWatchClock : public WatchClock {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  bool Sleep(const Context& ctx, Clock::duration d) override { return !ctx.WaitFor(d); }
};

}  // namespace

std::shared_ptr<WatchClock> SteadyWatchClock() { return std::make_shared<steadyWatchClock>(); }

}  // namespace orv::app
