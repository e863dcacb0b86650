// The Windows filter lists, judged by the Filtering Platform's own rule of
// arbitration: per layer, the heaviest matching filter decides; within a
// filter, conditions on one field are alternatives and different fields must
// all match. Plain data, so this runs on every build.
#include <gtest/gtest.h>

#include <map>

#include "engine/host/kill_switch_rules.h"

namespace orv::engine::wfp {
namespace {

using F = Condition::Field;

// Both values are compared only for equality, so the tests need them to differ from each other,
// from 0 and from the interface 1 used by a loopback case below.
constexpr std::uint64_t kAdapter = 0x0047000000002a00ULL;
constexpr std::uint64_t kPhysical = 0x0006000000000100ULL;

// Dereferences the parse result unchecked, so the text has to be a valid address literal.
IpAddress ip(const char* text) { return *IpAddress::Parse(text); }

// A connection as a layer sees it.
struct Connection {
  // The cases fill these members by position, so a new member belongs at the end; inserted earlier
  // it would shift the values of every row. With the defaults, {"web", Layer::ConnectV4} is
  // another program's TCP (protocol 6) from port 50000 to port 443 over the physical link.
  const char* what;
  Layer layer;
  bool service = false;
  bool loopback = false;
  std::uint64_t interface = kPhysical;
  std::uint64_t protocol = 6;
  // For ICMP the two port members carry the message's type and code, as the platform's own
  // conditions do: 58, 135, 0 is ICMPv6 type 135 with code 0.
  std::uint64_t localPort = 50000;
  std::uint64_t remotePort = 443;
  const char* remote = nullptr;  // default: a public address of the family
};

// Without an explicit remote the family follows the layer, so a V6 layer is not judged against an
// IPv4 address. Both defaults come from documentation ranges and lie outside the link-local,
// multicast and LAN addresses used in the cases. An explicit remote is not checked against the
// layer.
IpAddress remoteOf(const Connection& c) {
  if (c.remote) return ip(c.remote);
  return c.layer == Layer::ConnectV6 || c.layer == Layer::AcceptV6 ? ip("2001:db8::1") : ip("203.0.113.9");
}

// AppId and Loopback look only at the connection's flags and ignore the condition's value.
// Loopback is thus independent of interface and address: a loopback case may keep kPhysical and a
// public remote.
bool conditionHolds(const Condition& cond, const Connection& c) {
  switch (cond.field) {
    case F::AppId: return c.service;
    case F::Loopback: return c.loopback;
    case F::LocalInterface: return c.interface == cond.value;
    case F::Protocol: return c.protocol == cond.value;
    case F::LocalPort: return c.localPort == cond.value;
    case F::RemotePort: return c.remotePort == cond.value;
    // A set holding just this one prefix answers through the engine's own address matching, so no
    // second prefix comparison has to be kept here.
    case F::RemoteAddress: {
      IpSet set;
      set.Add(cond.prefix);
      set.Seal();
      return set.Contains(remoteOf(c));
    }
  }
  return false;
}

// A rule with no conditions leaves the map empty and so matches every connection; the block at the
// bottom of each layer depends on this.
bool matches(const Rule& r, const Connection& c) {
  std::map<F, bool> anyOf;  // per field: some condition on it matched
  // A new map entry starts as false, and once true it stays true. With protocol 17 and two remote
  // addresses in a rule, a connection to the second address sets that field to true although the
  // first one failed.
  for (const auto& cond : r.conditions) anyOf[cond.field] = anyOf[cond.field] || conditionHolds(cond, c);
  for (const auto& [field, hit] : anyOf) {
    if (!hit) return false;
  }
  return true;
}

// The deciding filter, or null when no filter of ours matches.
const Rule* decide(const std::vector<Rule>& rules, const Connection& c) {
  const Rule* winner = nullptr;
  for (const auto& r : rules) {
    // The comparison is strict, so between equal weights the earlier rule in the list stays the
    // winner. The result points into the caller's vector and is valid only as long as that vector
    // is.
    if (r.layer == c.layer && matches(r, c) && (!winner || r.weight > winner->weight)) winner = &r;
  }
  return winner;
}

// "permit" only when a hard permit decides: a soft one would lose to the
// system firewall's block.
std::string verdict(const std::vector<Rule>& rules, const Connection& c) {
  // No match gives "none", which is kept apart from "block": it means this list has no say and
  // leaves the decision to others.
  const Rule* r = decide(rules, c);
  if (!r) return "none";
  if (r->action == Action::Block) return "block";
  return r->hard ? "permit" : "soft permit";
}

// The router's address is also the target of the DNS and DHCP renewal cases, which shows that
// knowing the address opens it for DHCP alone and not for port 53.
const KillSwitchHost kHost{kAdapter, {ip("192.168.1.1")}};

TEST(KillSwitchRules, LetThroughOnlyTheServiceLoopbackTheAdapterAndTheLinksOwnProtocols) {
  auto rules = KillSwitchRules(kHost);
  const std::pair<Connection, const char*> cases[] = {
      {{"web over the physical link", Layer::ConnectV4}, "block"},
      {{"web over the physical link", Layer::ConnectV6}, "block"},
      {{"DNS to the router", Layer::ConnectV4, false, false, kPhysical, 17, 53000, 53, "192.168.1.1"}, "block"},
      {{"a LAN host connecting in", Layer::AcceptV4, false, false, kPhysical, 6, 445, 50000, "192.168.1.7"}, "block"},
      {{"the service to its node", Layer::ConnectV4, true}, "permit"},
      {{"the service to its node", Layer::ConnectV6, true}, "permit"},
      // The engine's listener: every app's TCP through the adapter.
      {{"the service accepting on the adapter", Layer::AcceptV4, true, false, kAdapter, 6, 1080, 10000, "10.0.0.2"},
       "permit"},
      {{"the service accepting on the adapter", Layer::AcceptV6, true, false, kAdapter, 6, 1080, 10000, "fd00::2"},
       "permit"},
      {{"loopback", Layer::ConnectV4, false, true}, "permit"},
      {{"loopback in", Layer::AcceptV6, false, true}, "permit"},
      {{"through the adapter", Layer::ConnectV4, false, false, kAdapter}, "permit"},
      {{"through the adapter", Layer::ConnectV6, false, false, kAdapter}, "permit"},
      // DHCP: requests to the broadcast address or the lease's server only.
      {{"DHCP discover", Layer::ConnectV4, false, false, kPhysical, 17, 68, 67, "255.255.255.255"}, "permit"},
      {{"DHCP renewal", Layer::ConnectV4, false, false, kPhysical, 17, 68, 67, "192.168.1.1"}, "permit"},
      {{"port 67 of any host", Layer::ConnectV4, false, false, kPhysical, 17, 68, 67}, "block"},
      {{"DHCP offer of a new network", Layer::AcceptV4, false, false, kPhysical, 17, 68, 67, "10.9.8.7"}, "permit"},
      {{"DHCP ports over TCP", Layer::ConnectV4, false, false, kPhysical, 6, 68, 67, "255.255.255.255"}, "block"},
      {{"to port 67 from another port", Layer::ConnectV4, false, false, kPhysical, 17, 5000, 67, "255.255.255.255"},
       "block"},
      // DHCPv6: to the servers' multicast group; answers from the link only.
      {{"DHCPv6 solicit", Layer::ConnectV6, false, false, kPhysical, 17, 546, 547, "ff02::1:2"}, "permit"},
      {{"port 547 of any host", Layer::ConnectV6, false, false, kPhysical, 17, 546, 547}, "block"},
      {{"port 547 of a link-local host", Layer::ConnectV6, false, false, kPhysical, 17, 546, 547, "fe80::1"}, "block"},
      {{"DHCPv6 answer", Layer::AcceptV6, false, false, kPhysical, 17, 546, 547, "fe80::1"}, "permit"},
      {{"DHCPv6 'answer' from afar", Layer::AcceptV6, false, false, kPhysical, 17, 546, 547}, "block"},
      {{"DHCPv4 ports on IPv6", Layer::ConnectV6, false, false, kPhysical, 17, 68, 67, "ff02::1:2"}, "block"},
      // Neighbour discovery: within the link.
      {{"neighbour solicitation", Layer::ConnectV6, false, false, kPhysical, 58, 135, 0, "ff02::1:ff00:1"}, "permit"},
      {{"neighbour advertisement", Layer::ConnectV6, false, false, kPhysical, 58, 136, 0, "fe80::1"}, "permit"},
      {{"router advertisement in", Layer::AcceptV6, false, false, kPhysical, 58, 134, 0, "fe80::1"}, "permit"},
      {{"an ND type to a remote host", Layer::ConnectV6, false, false, kPhysical, 58, 135, 0}, "block"},
      {{"ICMPv6 echo to the router", Layer::ConnectV6, false, false, kPhysical, 58, 128, 0, "fe80::1"}, "block"},
      {{"ND types over IPv4 ICMP", Layer::ConnectV4, false, false, kPhysical, 1, 135, 0, "192.168.1.1"}, "block"},
  };
  // Some descriptions appear once per address family, so the layer number is what tells such rows
  // apart in a failure.
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(verdict(rules, c), want) << c.what << " on layer " << static_cast<int>(c.layer);
  }
}

// The default host, with no adapter, goes through the same checks, so the shape of the list may
// not depend on what is known about the host.
TEST(KillSwitchRules, EveryPermitIsHardAndEveryLayerEndsInABlockBelowThem) {
  for (const KillSwitchHost& host : {kHost, KillSwitchHost{}}) {
    auto rules = KillSwitchRules(host);
    for (Layer l : {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6}) {
      int blocks = 0;
      for (const auto& r : rules) {
        if (r.layer != l) continue;
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        EXPECT_EQ(r.name.rfind("Orvanta kill switch: ", 0), 0u) << r.name;
        if (r.action == Action::Permit) {
          EXPECT_TRUE(r.hard) << r.name;
          // Strictly heavier: at equal weight, decide() would choose by position in the list.
          EXPECT_GT(r.weight, kBlockWeight) << r.name;
        } else {
          ++blocks;
          // A condition on the block would let the connections it does not match fall through
          // undecided.
          EXPECT_TRUE(r.conditions.empty()) << r.name;
        }
      }
      EXPECT_EQ(blocks, 1) << static_cast<int>(l);
    }
  }
}

TEST(KillSwitchRules, TheBlockKeptAfterACrashHasNoAdapterToLetThrough) {
  auto rules = KillSwitchRules({});
  // Interface 0 is what an unset adapter would compare equal to, if its value were turned into a
  // LocalInterface condition; the block here shows that it is not.
  EXPECT_EQ(verdict(rules, {"a former adapter's LUID", Layer::ConnectV4, false, false, 0}), "block");
  EXPECT_EQ(verdict(rules, {"web", Layer::ConnectV4}), "block");
  EXPECT_EQ(verdict(rules, {"the service to its node", Layer::ConnectV4, true}), "permit");
  // Broadcast DHCP has to pass without a known router, so that a lease can still be obtained.
  EXPECT_EQ(verdict(rules, {"DHCP", Layer::ConnectV4, false, false, kPhysical, 17, 68, 67, "255.255.255.255"}),
            "permit");
  for (const auto& r : rules) {
    for (const auto& c : r.conditions) EXPECT_NE(c.field, F::LocalInterface) << r.name;
  }
}

TEST(ListenerRules, HardlyPermitOnlyTheServiceAcceptingOnTheAdapter) {
  auto rules = ListenerRules(kAdapter);
  // The rows that expect "none" differ from the listener in interface, program or layer. This list
  // does not block them; it merely gives no permit.
  const std::pair<Connection, const char*> cases[] = {
      {{"the listener, IPv4", Layer::AcceptV4, true, false, kAdapter, 6, 1080, 10000, "10.0.0.2"}, "permit"},
      {{"the listener, IPv6", Layer::AcceptV6, true, false, kAdapter, 6, 1080, 10000, "fd00::2"}, "permit"},
      {{"the service accepting on another interface", Layer::AcceptV4, true, false, kPhysical}, "none"},
      {{"another program on the adapter", Layer::AcceptV4, false, false, kAdapter}, "none"},
      {{"the service connecting out", Layer::ConnectV4, true, false, kAdapter}, "none"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(verdict(rules, c), want) << c.what;
}

// Sublayers arbitrated heaviest first: a block decides; a hard permit decides
// for every sublayer after it; otherwise the next one has its say.
std::string acrossSublayers(const std::vector<std::vector<Rule>>& heaviestFirst, const Connection& c) {
  // A "soft permit" is passed over just like "none", and if nothing later decides, the result is
  // "none". The order of the outer vector is the order of arbitration, so callers list the
  // heaviest sublayer first.
  for (const auto& rules : heaviestFirst) {
    std::string v = verdict(rules, c);
    if (v == "block" || v == "permit") return v;
  }
  return "none";
}

TEST(DnsGuardRules, PortFiftyThreeLeavesOnlyByTheAdapterLoopbackOrFromTheService) {
  auto guard = DnsGuardRules(kAdapter);
  auto killSwitch = KillSwitchRules(kHost);
  struct Case {
    Connection c;
    const char* alone;        // the guard by itself (kill switch off)
    const char* withBlock;    // under the kill switch's heavier sublayer
  };
  // The loopback row uses interface 1, which is not the adapter, so only its loopback flag can
  // earn the permit. In the rows that are not DNS, port 53 is combined with another protocol,
  // stands on the local side, or belongs to an accepted connection.
  const Case cases[] = {
      {{"an app's DNS to the router", Layer::ConnectV4, false, false, kPhysical, 17, 53000, 53, "192.168.1.1"},
       "block", "block"},
      {{"an app's DNS over TCP", Layer::ConnectV4, false, false, kPhysical, 6, 53000, 53, "198.51.100.53"}, "block",
       "block"},
      {{"an app's DNS over IPv6", Layer::ConnectV6, false, false, kPhysical, 17, 53000, 53, "2001:db8::53"}, "block",
       "block"},
      {{"DNS through the adapter", Layer::ConnectV4, false, false, kAdapter, 17, 53000, 53, "172.19.0.2"}, "permit",
       "permit"},
      {{"DNS through the adapter, IPv6", Layer::ConnectV6, false, false, kAdapter, 6, 53000, 53, "fd00::2"}, "permit",
       "permit"},
      {{"the service's own DNS", Layer::ConnectV4, true, false, kPhysical, 17, 53000, 53, "192.168.1.1"}, "permit",
       "permit"},
      {{"a local resolver on loopback", Layer::ConnectV4, false, true, 1, 17, 53000, 53, "127.0.0.1"}, "permit",
       "permit"},
      // Not DNS: the guard has no say; the kill switch alone decides.
      {{"web over the physical link", Layer::ConnectV4}, "none", "block"},
      {{"port 53 over another protocol", Layer::ConnectV4, false, false, kPhysical, 1, 0, 53, "192.168.1.1"}, "none",
       "block"},
      {{"a DNS server's answer port as source", Layer::ConnectV4, false, false, kPhysical, 17, 53, 5000}, "none",
       "block"},
      {{"DNS accepted in", Layer::AcceptV4, false, false, kPhysical, 17, 53, 50000, "192.168.1.7"}, "none", "block"},
  };
  for (const auto& [c, alone, withBlock] : cases) {
    EXPECT_EQ(verdict(guard, c), alone) << c.what;
    // The kill switch ends every layer in a block, so it settles each row before the guard is
    // asked. The second column therefore pins that the heavier list does not cut off the DNS which
    // the guard lets through.
    EXPECT_EQ(acrossSublayers({killSwitch, guard}, c), withBlock) << c.what << " with the kill switch";
  }
  for (const auto& r : guard) {
    EXPECT_EQ(r.name.rfind("Orvanta DNS guard: ", 0), 0u) << r.name;
    if (r.action == Action::Permit) EXPECT_TRUE(r.hard && r.weight > kBlockWeight) << r.name;
  }
}

}  // namespace
}  // namespace orv::engine::wfp
