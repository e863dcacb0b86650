#include "engine/host/kill_switch_rules.h"

namespace orv::engine::wfp {
namespace {

constexpr std::uint64_t kUdp = 17;
constexpr std::uint64_t kIcmpV6 = 58;

bool v6(Layer l) { return l == Layer::ConnectV6 || l == Layer::AcceptV6; }

const char* layerName(Layer l) {
  switch (l) {
    case Layer::ConnectV4: return "out IPv4";
    case Layer::ConnectV6: return "out IPv6";
    case Layer::AcceptV4: return "in IPv4";
    case Layer::AcceptV6: return "in IPv6";
  }
  return "";
}

}  // namespace

std::vector<Rule> KillSwitchRules(std::uint64_t adapterLuid) {
  using F = Condition::Field;
  std::vector<Rule> rules;
  for (Layer layer : {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6}) {
    auto permit = [&](const std::string& what, std::vector<Condition> c) {
      rules.push_back({std::string("Orvanta kill switch: ") + what + ", " + layerName(layer), layer, Action::Permit,
                       kPermitWeight, std::move(c)});
    };
    // The engine's own connections to the nodes leave by the physical
    // interface; they are what the tunnel is made of.
    permit("the service", {{F::AppId}});
    permit("loopback", {{F::Loopback}});
    permit("the adapter", {{F::LocalInterface, adapterLuid}});
    if (!v6(layer)) {
      permit("DHCP", {{F::Protocol, kUdp}, {F::LocalPort, 68}, {F::RemotePort, 67}});
    } else {
      permit("DHCPv6", {{F::Protocol, kUdp}, {F::LocalPort, 546}, {F::RemotePort, 547}});
      // Router solicitation and advertisement, neighbour solicitation and
      // advertisement, redirect: without them IPv6 on the link stops.
      std::vector<Condition> nd = {{F::Protocol, kIcmpV6}};
      for (std::uint64_t type = 133; type <= 137; ++type) nd.push_back({F::LocalPort, type});
      permit("neighbour discovery", std::move(nd));
    }
    rules.push_back({std::string("Orvanta kill switch: block the rest, ") + layerName(layer), layer, Action::Block,
                     kBlockWeight, {}});
  }
  return rules;
}

}  // namespace orv::engine::wfp
