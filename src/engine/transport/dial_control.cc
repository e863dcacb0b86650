#include "engine/transport/dial_control.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/engine.h"

namespace orv::engine {
namespace {

// Set once at program start, read for every outgoing socket.
std::shared_mutex hookMu;
std::shared_ptr<const DialControl> hook;  // guarded by hookMu

}  // namespace

void SetDialControl(DialControl h) {
  auto next = h ? std::make_shared<const DialControl>(std::move(h)) : nullptr;
  std::unique_lock lock(hookMu);
  hook = std::move(next);
}

Error RunDialControl(std::string_view network, std::string_view address, int fd) {
  std::shared_ptr<const DialControl> h;
  {
    std::shared_lock lock(hookMu);
    h = hook;
  }
  if (!h) return {};
  return (*h)(network, address, fd);
}

}  // namespace orv::engine
