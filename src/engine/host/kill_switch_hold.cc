// The block kept between tunnels (see HoldKillSwitch): the same on every
// system, since each KillSwitch already knows how to give way to a newer one.
#include <mutex>
#include <utility>

#include "engine/host/host_network.h"

namespace orv::engine {
namespace {

std::mutex heldMu;
std::unique_ptr<KillSwitch> held;  // guarded by heldMu

}  // namespace

void HoldKillSwitch(std::unique_ptr<KillSwitch> block) {
  std::unique_ptr<KillSwitch> earlier;
  {
    std::lock_guard lock(heldMu);
    earlier = std::exchange(held, std::move(block));
  }
  // Removed after the new one is held, outside the lock.
  if (earlier) earlier->Remove();
}

bool KillSwitchHeld() {
  std::lock_guard lock(heldMu);
  return held != nullptr;
}

Error ReleaseKillSwitch() {
  std::unique_ptr<KillSwitch> block;
  {
    std::lock_guard lock(heldMu);
    block = std::move(held);
  }
  return block ? block->Remove() : Error();
}

}  // namespace orv::engine
