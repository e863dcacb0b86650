// Systems without a backend: nothing is ever installed, so sockets need no
// mark and nothing can be left behind.
#include "engine/host/host_network.h"

namespace orv::engine {

// Empty but still defined: unique_ptr's deleter needs the complete type where the destructors
// below are compiled, which is why they are defaulted here and not in the header.
struct HostRoutes::State {};
struct KillSwitch::State {};

Error BypassAdapter(int) { return {}; }
Error RebindBypass() { return {}; }

HostRoutes::HostRoutes(std::unique_ptr<State> state) : state_(std::move(state)) {}
HostRoutes::~HostRoutes() = default;

Result<std::unique_ptr<HostRoutes>> HostRoutes::Install(const std::string&, const std::vector<IpPrefix>&) {
  return Error::New("host routes: not supported on this system");
}

Error HostRoutes::Remove() { return {}; }

// An error instead of a block that does nothing, so a caller can't take traffic for held back when
// it still flows.
Result<std::unique_ptr<KillSwitch>> KillSwitch::Install(const std::string&) {
  return Error::New("kill switch: not supported on this system");
}

KillSwitch::KillSwitch(std::unique_ptr<State> state) : state_(std::move(state)) {}
KillSwitch::~KillSwitch() = default;
Error KillSwitch::Remove() { return {}; }

struct DnsGuard::State {};

Result<std::unique_ptr<DnsGuard>> DnsGuard::Install(const std::string&, const std::vector<IpAddress>&) {
  return Error::New("DNS guard: not supported on this system");
}

DnsGuard::DnsGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
DnsGuard::~DnsGuard() = default;
Error DnsGuard::Remove() { return {}; }

// Success with an empty list, which the header defines as nothing found, so cleanup goes through
// here with no lines to log.
Result<std::vector<std::string>> RemoveHostLeftovers() { return std::vector<std::string>{}; }

}  // namespace orv::engine
