// The DNS guard on Windows: DnsGuardRules in a dynamic Filtering Platform
// session of its own. It lives exactly as long as the tunnel (kill switch or
// not), and a crash takes it with the process: a guard left behind would
// leave the host without DNS once the adapter is gone, while a crashed run's
// kill switch keeps its own block.
#include <winsock2.h>
#include <windows.h>

#include "engine/host/host_network.h"
#include "engine/host/ip_helper.h"
#include "engine/host/kill_switch_rules.h"
#include "engine/host/wfp_session.h"

namespace orv::engine {

struct DnsGuard::State {
  std::unique_ptr<wfp::Session> session;  // its filters go when it closes
};

DnsGuard::DnsGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}

DnsGuard::~DnsGuard() { Remove(); }

// The system's resolver asks the adapter's servers (set on the adapter by
// the tun device), so `dns` is not needed here.
Result<std::unique_ptr<DnsGuard>> DnsGuard::Install(const std::string& adapter, const std::vector<IpAddress>&) {
  auto luid = AdapterLuid(adapter);
  if (!luid) return Error::Wrap("DNS guard: " + luid.error().message(), luid.error());
  auto session = wfp::Session::Open(true);
  if (!session) return Error::Wrap("DNS guard: " + session.error().message(), session.error());
  if (Error e = (*session)->Transaction(
          [&] { return (*session)->Add(wfp::kDnsGuardSublayer, wfp::DnsGuardRules(luid->Value)); })) {
    return Error::Wrap("DNS guard: " + e.message(), e);
  }
  return std::unique_ptr<DnsGuard>(new DnsGuard(std::make_unique<State>(State{std::move(*session)})));
}

Error DnsGuard::Remove() {
  state_->session.reset();
  return {};
}

}  // namespace orv::engine
