// The kill switch's filter list, judged by the Filtering Platform's own rule
// of arbitration: per layer, the heaviest matching filter decides; within a
// filter, conditions on one field are alternatives and different fields
// must all match.
#include <gtest/gtest.h>

#include <map>

#include "engine/host/kill_switch_rules.h"

namespace orv::engine::wfp {
namespace {

using F = Condition::Field;

constexpr std::uint64_t kAdapter = 0x0047000000002a00ULL;
constexpr std::uint64_t kPhysical = 0x0006000000000100ULL;

// A connection as a layer sees it.
struct Connection {
  const char* what;
  Layer layer;
  bool service = false;
  bool loopback = false;
  std::uint64_t interface = kPhysical;
  std::uint64_t protocol = 6;
  std::uint64_t localPort = 50000;
  std::uint64_t remotePort = 443;
};

std::uint64_t valueOf(const Connection& c, F field) {
  switch (field) {
    case F::AppId: return c.service;
    case F::Loopback: return c.loopback;
    case F::LocalInterface: return c.interface;
    case F::Protocol: return c.protocol;
    case F::LocalPort: return c.localPort;
    case F::RemotePort: return c.remotePort;
  }
  return 0;
}

bool matches(const Rule& r, const Connection& c) {
  std::map<F, bool> anyOf;  // per field: some condition on it matched
  for (const auto& cond : r.conditions) {
    bool hit = cond.field == F::AppId || cond.field == F::Loopback ? valueOf(c, cond.field) != 0
                                                                    : valueOf(c, cond.field) == cond.value;
    anyOf[cond.field] = anyOf[cond.field] || hit;
  }
  for (const auto& [field, hit] : anyOf) {
    if (!hit) return false;
  }
  return true;
}

// The decision, or "none" when no filter of ours matches.
std::string decide(const std::vector<Rule>& rules, const Connection& c) {
  const Rule* winner = nullptr;
  for (const auto& r : rules) {
    if (r.layer == c.layer && matches(r, c) && (!winner || r.weight > winner->weight)) winner = &r;
  }
  if (!winner) return "none";
  return winner->action == Action::Permit ? "permit" : "block";
}

TEST(KillSwitchRules, LetOutOnlyTheServiceLoopbackTheAdapterDhcpAndNeighbourDiscovery) {
  auto rules = KillSwitchRules(kAdapter);
  const std::pair<Connection, const char*> cases[] = {
      {{"web over the physical link", Layer::ConnectV4}, "block"},
      {{"web over the physical link", Layer::ConnectV6}, "block"},
      {{"DNS to the router", Layer::ConnectV4, false, false, kPhysical, 17, 53000, 53}, "block"},
      {{"a LAN host connecting in", Layer::AcceptV4, false, false, kPhysical, 6, 445, 50000}, "block"},
      {{"the service to its node", Layer::ConnectV4, true}, "permit"},
      {{"the service to its node", Layer::ConnectV6, true}, "permit"},
      {{"loopback", Layer::ConnectV4, false, true, kPhysical}, "permit"},
      {{"loopback in", Layer::AcceptV6, false, true, kPhysical}, "permit"},
      {{"through the adapter", Layer::ConnectV4, false, false, kAdapter}, "permit"},
      {{"accepted on the adapter", Layer::AcceptV4, false, false, kAdapter}, "permit"},
      {{"through the adapter", Layer::ConnectV6, false, false, kAdapter}, "permit"},
      {{"DHCP request", Layer::ConnectV4, false, false, kPhysical, 17, 68, 67}, "permit"},
      {{"DHCP answer", Layer::AcceptV4, false, false, kPhysical, 17, 68, 67}, "permit"},
      {{"DHCP ports over TCP", Layer::ConnectV4, false, false, kPhysical, 6, 68, 67}, "block"},
      {{"to port 67 from another port", Layer::ConnectV4, false, false, kPhysical, 17, 5000, 67}, "block"},
      {{"DHCPv6", Layer::ConnectV6, false, false, kPhysical, 17, 546, 547}, "permit"},
      {{"DHCPv4 ports on IPv6", Layer::ConnectV6, false, false, kPhysical, 17, 68, 67}, "block"},
      {{"neighbour solicitation", Layer::ConnectV6, false, false, kPhysical, 58, 135, 0}, "permit"},
      {{"router advertisement in", Layer::AcceptV6, false, false, kPhysical, 58, 134, 0}, "permit"},
      {{"ICMPv6 echo", Layer::ConnectV6, false, false, kPhysical, 58, 128, 0}, "block"},
      {{"ND types over IPv4 ICMP", Layer::ConnectV4, false, false, kPhysical, 1, 135, 0}, "block"},
  };
  for (const auto& [c, want] : cases) {
    EXPECT_EQ(decide(rules, c), want) << c.what << " on layer " << static_cast<int>(c.layer);
  }
}

TEST(KillSwitchRules, EveryLayerEndsInABlockBelowEveryPermitAndNamesItsFilters) {
  auto rules = KillSwitchRules(kAdapter);
  for (Layer l : {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6}) {
    int blocks = 0;
    for (const auto& r : rules) {
      if (r.layer != l) continue;
      EXPECT_EQ(r.name.rfind("Orvanta kill switch: ", 0), 0u) << r.name;
      if (r.action == Action::Block) {
        ++blocks;
        EXPECT_TRUE(r.conditions.empty()) << r.name;
        EXPECT_LT(r.weight, kPermitWeight);
      }
    }
    EXPECT_EQ(blocks, 1) << static_cast<int>(l);
  }
  // The adapter permit carries exactly the LUID given.
  bool found = false;
  for (const auto& r : rules) {
    for (const auto& c : r.conditions) found = found || (c == Condition{F::LocalInterface, kAdapter});
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orv::engine::wfp
