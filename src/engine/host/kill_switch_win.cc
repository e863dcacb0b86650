// The kill switch on Windows: the filters of kill_switch_rules.h in a
// sublayer of ours, persistent, so a service that crashes (or a system that
// loses power) leaves the machine blocked rather than open. Every change is
// one transaction: a new table replaces the one in place (a leftover block, a
// previous tunnel's) with nothing open in between.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/windows_error.h"
#include "engine/host/host_network.h"
#include "engine/host/ip_helper.h"
#include "engine/host/kill_switch_rules.h"
#include "engine/host/wfp_session.h"

namespace orv::engine {
namespace {

using wfp::kKillSwitchSublayer;

// The IPv4 DHCP servers of the interfaces' current leases (renewals go to
// them directly). None known is no error: broadcasts still pass.
std::vector<IpAddress> dhcpServers() {
  std::vector<IpAddress> out;
  auto ip = IpHelper::Get();
  if (!ip) return out;
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::vector<unsigned char> buf(size);
    auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
    ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG rc = (*ip)->GetAdaptersAddresses(AF_INET, flags, nullptr, list, &size);
    if (rc == ERROR_BUFFER_OVERFLOW) continue;
    if (rc != NO_ERROR) return out;
    for (auto* a = list; a; a = a->Next) {
      const SOCKET_ADDRESS& s = a->Dhcpv4Server;
      if (!(a->Flags & IP_ADAPTER_DHCP_ENABLED) || !s.lpSockaddr || s.lpSockaddr->sa_family != AF_INET) continue;
      IpAddress server;
      std::memcpy(server.bytes.data(), &reinterpret_cast<const sockaddr_in*>(s.lpSockaddr)->sin_addr, 4);
      out.push_back(server);
    }
    return out;
  }
  return out;
}

// Replaces whatever our sublayer holds by `host`'s table; how many filters
// were there before.
Result<int> replaceTable(const wfp::KillSwitchHost& host) {
  auto session = wfp::Session::Open(false);
  if (!session) return session.error();
  int before = 0;
  Error e = (*session)->Transaction([&]() -> Error {
    auto cleared = (*session)->Clear(kKillSwitchSublayer);
    if (!cleared) return cleared.error();
    before = *cleared;
    return (*session)->Add(kKillSwitchSublayer, wfp::KillSwitchRules(host));
  });
  if (e) return e;
  return before;
}

Error removeTable() {
  auto session = wfp::Session::Open(false);
  if (!session) return session.error();
  return (*session)->Transaction([&]() -> Error {
    auto cleared = (*session)->Clear(kKillSwitchSublayer);
    if (!cleared) return cleared.error();
    return (*session)->DeleteSublayer(kKillSwitchSublayer);
  });
}

}  // namespace

// Which Install put in the table now in place: an earlier object's Remove
// (a replaced tunnel's block, released after its successor is in) leaves a
// newer table alone. Guarded by tableMu, which also orders the changes.
namespace {
std::mutex tableMu;
std::uint64_t tableGeneration = 0;
}  // namespace

struct KillSwitch::State {
  std::uint64_t generation = 0;  // 0 once removed
};

KillSwitch::KillSwitch(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<KillSwitch>> KillSwitch::Install(const std::string& adapter) {
  // Before the adapter exists (a start raises the block first) the table
  // has no adapter permit; the start installs it again once it does.
  std::optional<std::uint64_t> permitted;
  if (auto luid = AdapterLuid(adapter)) permitted = luid->Value;
  std::lock_guard lock(tableMu);
  auto replaced = replaceTable({permitted, dhcpServers()});
  if (!replaced) return replaced.error();
  return std::unique_ptr<KillSwitch>(new KillSwitch(std::make_unique<State>(State{++tableGeneration})));
}

KillSwitch::~KillSwitch() { Remove(); }

Error KillSwitch::Remove() {
  if (state_->generation == 0) return {};
  std::lock_guard lock(tableMu);
  std::uint64_t mine = std::exchange(state_->generation, 0);
  if (mine != tableGeneration) return {};
  return removeTable();
}

Error RemoveKeptBlock() {
  std::lock_guard lock(tableMu);
  return removeTable();
}

// A table found at start is a run's that did not end cleanly (a clean end
// removes it). It is replaced, not removed: a block of this program's own
// (its application id, no adapter: that went with the process) holds until
// the app starts a tunnel again or the user disconnects. It is held like a
// replaced tunnel's (HoldKillSwitch), so a start without the kill switch
// lifts it too instead of leaving the adapter's traffic blocked.
Result<std::vector<std::string>> RemoveHostLeftovers() {
  auto session = wfp::Session::Open(false);
  if (!session) return session.error();
  std::unique_lock lock(tableMu);
  std::vector<std::string> lines;
  Error e = (*session)->Transaction([&]() -> Error {
    auto cleared = (*session)->Clear(kKillSwitchSublayer);
    if (!cleared) return cleared.error();
    if (*cleared == 0) return (*session)->DeleteSublayer(kKillSwitchSublayer);
    lines.push_back("kill switch of the last run kept as a block until the next start or disconnect (" +
                    std::to_string(*cleared) + " filters replaced)");
    return (*session)->Add(kKillSwitchSublayer, wfp::KillSwitchRules({std::nullopt, dhcpServers()}));
  });
  if (e) return e;
  if (!lines.empty()) {
    auto kept = std::unique_ptr<KillSwitch>(new KillSwitch(std::make_unique<KillSwitch::State>(KillSwitch::State{++tableGeneration})));
    lock.unlock();  // holding may remove an earlier block, which takes tableMu
    HoldKillSwitch(std::move(kept));
  }
  return lines;
}

}  // namespace orv::engine
