// Memory a flood took comes back once its flows are gone: the allocator keeps
// freed blocks for reuse, and the service runs for days, so after a large
// number of flows ending the freed pages are handed back to the system.
#pragma once

#include <cstddef>

#include "engine/transport/freed_memory.h"

namespace orv::engine {

// Fed the number of flows that ended at each sweep; returns memory once
// `many` have ended since it last did (a few sweeps of a busy machine's
// ordinary churn, or one sweep after a flood).
class FreedMemory {
 public:
  explicit FreedMemory(std::size_t many = 1024) : many_(many) {}
  void Ended(std::size_t flows) {
    ended_ += flows;
    if (ended_ < many_) return;
    ReturnFreedMemory();
    ended_ = 0;
  }

 private:
  std::size_t many_;
  std::size_t ended_ = 0;
};

}  // namespace orv::engine
