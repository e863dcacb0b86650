// Memory a flood took comes back once its flows are gone: the allocator keeps
// freed blocks for reuse, and the service runs for days, so after a large
// drop in the flows held the freed pages are handed back to the system.
#pragma once

#include <cstddef>

namespace orv::engine {

// Hands the allocator's free pages back to the system (a no-op where the
// allocator does so itself).
void ReturnFreedMemory();

// Fed the number of flows held at each sweep; returns memory after the count
// fell by `drop` from its highest since the last return.
class FreedMemory {
 public:
  explicit FreedMemory(std::size_t drop = 1024) : drop_(drop) {}
  void Held(std::size_t flows) {
    if (flows > peak_) peak_ = flows;
    if (peak_ - flows < drop_) return;
    ReturnFreedMemory();
    peak_ = flows;
  }

 private:
  std::size_t drop_;
  std::size_t peak_ = 0;
};

}  // namespace orv::engine
