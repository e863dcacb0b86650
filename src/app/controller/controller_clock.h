// The clock and the waits of the node watch (controller_heal.cc), behind an
// interface so that tests run the watch's intervals and growing pauses without
// sleeping.
#pragma once

#include <memory>

#include "base/context.h"

namespace orv::app {

class WatchClock {
 public:
  virtual ~WatchClock() = default;
  virtual Clock::time_point Now() = 0;
  // Waits `d`; false when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, Clock::duration d) = 0;
};

// The steady clock and the context's own waits, each wait `speedup` times
// shorter (for tests and demos of a dead node that cannot wait half a minute).
std::shared_ptr<WatchClock> SteadyWatchClock(int speedup = 1);

}  // namespace orv::app
