// Systems without a watcher of their own: no path to read, no notices.

#include "engine/host/host_path.h"

namespace orv::engine {

Result<HostPath> ReadHostPath(const std::string&) { return HostPath{}; }

namespace {
class NoFeed : public ChangeFeed {};
}  // namespace

Result<std::unique_ptr<ChangeFeed>> ChangeFeed::Open(std::function<void()>) {
  return std::unique_ptr<ChangeFeed>(new NoFeed);
}

std::chrono::nanoseconds SystemSleptTime() { return std::chrono::nanoseconds(0); }

}  // namespace orv::engine
