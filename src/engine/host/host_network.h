// What a running tun inbound changes in the host's network beyond its adapter,
// and the removal of it: the routes that send traffic into the adapter, the
// kill switch, the DNS guard, and the mark that keeps the engine's own
// sockets off the adapter. Everything added here is recognisable as ours by
// the constants below, so a run that was killed can be cleaned up by the
// next one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

// The routing table that holds the adapter's routes, the mark carried by the
// engine's own sockets, and the priorities of our two policy rules (the
// suppressing lookup of main comes first).
inline constexpr std::uint32_t kRouteTable = 20306;
inline constexpr std::uint32_t kBypassMark = 0x4f52;
inline constexpr std::uint32_t kSuppressRulePriority = 20305;
inline constexpr std::uint32_t kTableRulePriority = 20306;
// The kill switch's own firewall table (nftables family inet).
inline constexpr char kFirewallTable[] = "orvanta";
// The DNS guard's table (nftables family inet), apart from the kill switch's
// so that each comes and goes on its own.
inline constexpr char kDnsTable[] = "orvanta_dns";

// Keeps an outgoing socket of the engine off the adapter and past the kill
// switch while host routes or a block are installed (on Linux: SO_MARK
// kBypassMark; on Windows: bound to the physical interface that had the
// default route); does nothing otherwise. Called for
// every socket the engine opens toward the network, before it connects.
Error BypassAdapter(int fd);

// After the host's default path changed: what BypassAdapter keeps sockets on
// is looked up again, so sockets opened from now on take the new path (on
// Windows the physical interface they are bound to; on Linux nothing: the
// mark follows main's routes, whatever they are). Sockets opened before keep
// the old one; the heal ends those that matter.
Error RebindBypass();

// Routes `prefixes` into the adapter: each in our own table through the
// adapter, looked up by every packet not carrying kBypassMark, with main's
// default routes suppressed for those (so main's more specific routes, the
// local network's, still apply). Removing it (Remove or the destructor)
// deletes exactly what Install added; nothing else in the host's tables
// changes.
class HostRoutes {
 public:
  static Result<std::unique_ptr<HostRoutes>> Install(const std::string& adapter, const std::vector<IpPrefix>& prefixes);
  ~HostRoutes();
  HostRoutes(const HostRoutes&) = delete;
  HostRoutes& operator=(const HostRoutes&) = delete;
  // Idempotent; the first failure met.
  Error Remove();

  struct State;

 private:
  explicit HostRoutes(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// While installed, nothing leaves the host by an interface other than the
// adapter and loopback, except the engine's own sockets, DHCP (v4 and v6) to
// its servers and IPv6 neighbour discovery on the link; DNS included.
// Nothing is forwarded through the host either, except into the adapter and
// its answers back. On Linux one firewall table of our own, deleted whole on
// removal (or replaced whole by a later Install, whose table an earlier
// object's Remove then leaves alone); on Windows persistent Filtering
// Platform filters in a sublayer of ours, which a new Install replaces in one
// transaction (an earlier object's Remove then leaves them alone) and which
// outlive a crash. The adapter's rules may come before the adapter exists, so
// a start raises the block first (on Windows without the adapter's permit
// until an Install names an adapter that exists).
class KillSwitch {
 public:
  static Result<std::unique_ptr<KillSwitch>> Install(const std::string& adapter);
  ~KillSwitch();
  KillSwitch(const KillSwitch&) = delete;
  KillSwitch& operator=(const KillSwitch&) = delete;
  Error Remove();

  struct State;  // each system's firewall hold

 private:
  friend Result<std::vector<std::string>> RemoveHostLeftovers();
  explicit KillSwitch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// While installed, no DNS query of a local process (UDP and TCP port 53)
// leaves by an interface other than the adapter and loopback, kill switch or
// not; the engine's own sockets are exempt. On Linux such queries are
// redirected to the adapter's DNS server of their family (`dns`), so a
// resolver configured to any address is answered through the tunnel; a
// family without one of `dns` is refused at once. One firewall table of our
// own (kDnsTable), deleted on removal and by RemoveHostLeftovers. On Windows
// they are blocked (the system's resolver then asks the adapter's server),
// in a dynamic Filtering Platform session that goes with the process.
class DnsGuard {
 public:
  static Result<std::unique_ptr<DnsGuard>> Install(const std::string& adapter, const std::vector<IpAddress>& dns);
  ~DnsGuard();
  DnsGuard(const DnsGuard&) = delete;
  DnsGuard& operator=(const DnsGuard&) = delete;
  // Idempotent.
  Error Remove();

  struct State;

 private:
  explicit DnsGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The one block the process keeps between tunnels: a replaced tunnel's kill
// switch, held until the next tunnel's own is in, and the block that stands
// for a killed run's, held until the tunnel starts again or is stopped.
// Holding another replaces the one held (the new one is in before the old
// one goes). Sockets opened meanwhile for the engine pass it (BypassAdapter).
void HoldKillSwitch(std::unique_ptr<KillSwitch> block);
bool KillSwitchHeld();
// Removes the held block, if there is one.
Error ReleaseKillSwitch();

// Removes what a run that did not end cleanly left behind: our policy rules,
// the routes in our table, the DNS guard's table. A firewall table it left (that run had the kill
// switch on) is replaced by a block of our own, so a crash opens nothing: on
// Linux held (HoldKillSwitch) until the tunnel starts again or is stopped; on
// Windows kept in the persistent filters (all but the service, DHCP and
// neighbour discovery) until a start replaces them or RemoveKeptBlock lifts
// them. One line per thing done (empty when there was nothing), for the log.
Result<std::vector<std::string>> RemoveHostLeftovers();

// Lifts the block RemoveHostLeftovers kept: the user's disconnect while no
// tunnel runs, and uninstall. Nothing to do where no block is kept.
Error RemoveKeptBlock();

}  // namespace orv::engine
