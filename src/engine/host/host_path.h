// The host's own way to the network beneath the tunnel, and the notices that
// it may have changed: what the watcher of a running tunnel reads to decide
// whether the tunnel must heal (host_watch.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"

namespace orv::engine {

// One family's default route, as the system would use it without our
// adapter: the interface it leaves by, its gateway and that interface's
// addresses (a new lease on the same interface is a new path too).
struct FamilyPath {
  std::uint32_t interfaceIndex = 0;  // 0: no default route of this family
  std::string interfaceName;
  std::string gateway;                 // empty when on-link
  std::vector<std::string> addresses;  // sorted
  bool operator==(const FamilyPath&) const = default;
};

struct HostPath {
  FamilyPath v4;
  FamilyPath v6;
  bool operator==(const HostPath&) const = default;
};

// "IPv4 eth1 via 10.0.0.1, IPv6 none", for the log.
std::string DescribePath(const HostPath& path);

// The default routes now, ignoring our adapter `adapter`, our own routing
// table and routes through the adapter. Only reads.
Result<HostPath> ReadHostPath(const std::string& adapter);

// Calls `changed` on a thread of its own after every change of the host's
// routes, addresses or links (our own routing table's excepted); a burst of
// them calls it many times. Destroying it stops it: no call runs after the
// destructor returns. On Linux an rtnetlink subscription; on Windows the IP
// Helper's route and interface notifications.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  static Result<std::unique_ptr<ChangeFeed>> Open(std::function<void()> changed);
};

// How long the machine has slept since it booted, the system's SleepClock
// (engine.h) for ResumeDetect: on Linux CLOCK_BOOTTIME less CLOCK_MONOTONIC,
// on Windows the tick count less the unbiased interrupt time.
std::chrono::nanoseconds SystemSleptTime();

}  // namespace orv::engine
