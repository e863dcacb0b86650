#include "engine/host/kill_switch_rules.h"

namespace orv::engine::wfp {
namespace {

using F = Condition::Field;

constexpr std::uint64_t kTcp = 6;
constexpr std::uint64_t kUdp = 17;
constexpr std::uint64_t kIcmpV6 = 58;

constexpr Layer kLayers[] = {Layer::ConnectV4, Layer::ConnectV6, Layer::AcceptV4, Layer::AcceptV6};

bool v6(Layer l) { return l == Layer::ConnectV6 || l == Layer::AcceptV6; }
bool accept(Layer l) { return l == Layer::AcceptV4 || l == Layer::AcceptV6; }

const char* layerName(Layer l) {
  switch (l) {
    case Layer::ConnectV4: return "out IPv4";
    case Layer::ConnectV6: return "out IPv6";
    case Layer::AcceptV4: return "in IPv4";
    case Layer::AcceptV6: return "in IPv6";
  }
  return "";
}

Condition remote(const char* prefix) { return {F::RemoteAddress, 0, *IpPrefix::Parse(prefix)}; }

Rule hardPermit(const std::string& what, Layer layer, std::vector<Condition> c) {
  return {what + ", " + layerName(layer), layer, Action::Permit, kPermitWeight, true, std::move(c)};
}

}  // namespace

std::vector<Rule> ListenerRules(std::uint64_t adapterLuid) {
  std::vector<Rule> rules;
  for (Layer layer : {Layer::AcceptV4, Layer::AcceptV6}) {
    rules.push_back(hardPermit("Orvanta: the service's listener on the adapter", layer,
                               {{F::AppId}, {F::LocalInterface, adapterLuid}}));
  }
  return rules;
}

std::vector<Rule> DnsGuardRules(std::uint64_t adapterLuid) {
  std::vector<Rule> rules;
  for (Layer layer : {Layer::ConnectV4, Layer::ConnectV6}) {
    const std::vector<Condition> dns = {{F::Protocol, kTcp}, {F::Protocol, kUdp}, {F::RemotePort, 53}};
    auto permit = [&](const std::string& what, Condition c) {
      auto conditions = dns;
      conditions.push_back(c);
      rules.push_back(hardPermit("Orvanta DNS guard: " + what, layer, std::move(conditions)));
    };
    permit("the service", {F::AppId});
    permit("loopback", {F::Loopback});
    permit("the adapter", {F::LocalInterface, adapterLuid});
    rules.push_back({std::string("Orvanta DNS guard: block the rest, ") + layerName(layer), layer, Action::Block,
                     kBlockWeight, false, dns});
  }
  return rules;
}

std::vector<Rule> KillSwitchRules(const KillSwitchHost& host) {
  std::vector<Rule> rules;
  for (Layer layer : kLayers) {
    auto permit = [&](const std::string& what, std::vector<Condition> c) {
      rules.push_back(hardPermit("Orvanta kill switch: " + what, layer, std::move(c)));
    };
    // The engine's own connections to the nodes leave by the physical
    // interface; they are what the tunnel is made of.
    permit("the service", {{F::AppId}});
    permit("loopback", {{F::Loopback}});
    // Covers the engine's listener too: the apps' connections through the
    // adapter arrive there.
    if (host.adapter) permit("the adapter", {{F::LocalInterface, *host.adapter}});
    if (!v6(layer)) {
      std::vector<Condition> dhcp = {{F::Protocol, kUdp}, {F::LocalPort, 68}, {F::RemotePort, 67}};
      // A request goes to the broadcast address or, renewing, to the lease's
      // server; an offer may come from any server of a network not met yet.
      if (!accept(layer)) {
        dhcp.push_back(remote("255.255.255.255/32"));
        for (const auto& server : host.dhcpServers) {
          if (!server.v6) dhcp.push_back({F::RemoteAddress, 0, IpPrefix{server, 32}});
        }
      }
      permit("DHCP", std::move(dhcp));
    } else {
      // Clients send to All_DHCP_Relay_Agents_and_Servers; the answers come
      // from the server's or the relay's link-local address.
      permit("DHCPv6", {{F::Protocol, kUdp}, {F::LocalPort, 546}, {F::RemotePort, 547},
                        remote(accept(layer) ? "fe80::/10" : "ff02::1:2/128")});
      // Router solicitation and advertisement, neighbour solicitation and
      // advertisement, redirect, all confined to the link: without them IPv6
      // on the link stops.
      std::vector<Condition> nd = {{F::Protocol, kIcmpV6}, remote("fe80::/10"), remote("ff02::/16")};
      for (std::uint64_t type = 133; type <= 137; ++type) nd.push_back({F::LocalPort, type});
      permit("neighbour discovery", std::move(nd));
    }
    rules.push_back({std::string("Orvanta kill switch: block the rest, ") + layerName(layer), layer, Action::Block,
                     kBlockWeight, false, {}});
  }
  return rules;
}

}  // namespace orv::engine::wfp
