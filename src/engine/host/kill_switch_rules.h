// The Filtering Platform filters of ours on Windows, as plain data: what the
// platform gets is these lists translated one to one (kill_switch_win.cc), so
// the policy itself can be read and checked anywhere.
//
// Within one filter, conditions on the same field match when any of them
// does and conditions on different fields must all match; among the filters
// of a layer that match, the heaviest decides. A hard permit clears the
// action right, so no block in a sublayer arbitrated after ours (the
// system firewall's, another product's) can override it; a soft one can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::engine::wfp {

// Where a connection is authorised: going out or being accepted, per family.
enum class Layer { ConnectV4, ConnectV6, AcceptV4, AcceptV6 };
enum class Action { Permit, Block };

struct Condition {
  enum class Field {
    AppId,           // the service's own program (value unused)
    Loopback,        // the loopback flag is set (value unused)
    LocalInterface,  // the interface's LUID
    Protocol,        // IP protocol number
    LocalPort,       // for ICMP: the message type
    RemotePort,
    RemoteAddress,   // within `prefix`
  };
  Field field;
  std::uint64_t value = 0;
  IpPrefix prefix{};
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Rule {
  std::string name;
  Layer layer;
  Action action;
  std::uint8_t weight;  // within our sublayer
  bool hard;            // permits only: the action right cleared
  std::vector<Condition> conditions;
};

inline constexpr std::uint8_t kPermitWeight = 12;
inline constexpr std::uint8_t kBlockWeight = 0;

// The engine's listener for the adapter's TCP (the translated connections of
// every app) is, to Windows, a program accepting unsolicited connections on
// an unidentified network, which the system firewall blocks by default. While
// the tunnel runs, kill switch or not, it gets a hard permit: the service's
// program accepting on the adapter `adapterLuid`.
std::vector<Rule> ListenerRules(std::uint64_t adapterLuid);

// While the tunnel runs, kill switch or not: DNS (UDP and TCP to port 53)
// goes out only by the adapter `adapterLuid` and loopback, or from the
// service itself; on every other interface it is blocked, so the system's
// resolver cannot ask the physical interfaces' servers beside the adapter's.
// Every permit is hard and limited to port 53.
std::vector<Rule> DnsGuardRules(std::uint64_t adapterLuid);

// What the kill switch lets through besides the adapter.
struct KillSwitchHost {
  // The adapter's LUID; none for the block kept after a run that did not
  // end cleanly (its adapter went with it).
  std::optional<std::uint64_t> adapter;
  // The IPv4 DHCP servers of the physical interfaces' leases, which get
  // renewals sent to them directly.
  std::vector<IpAddress> dhcpServers;
};

// Everything blocked except, on every layer, the service itself, loopback
// and the adapter; DHCP (68 to 67, broadcast or a lease's server) and its
// answers; DHCPv6 (546 to ff02::1:2) and its link-local server's answers;
// neighbour and router discovery within the link. Every permit is hard.
std::vector<Rule> KillSwitchRules(const KillSwitchHost& host);

}  // namespace orv::engine::wfp
