// The kill switch's filters on Windows, as plain data: what the Filtering
// Platform gets is this list translated one to one (host_network_win.cc), so
// the policy itself can be read and checked without the platform.
//
// Within one filter, conditions on the same field match when any of them
// does and conditions on different fields must all match; among the filters
// of a layer that match, the heaviest decides.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  };
  Field field;
  std::uint64_t value = 0;
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct Rule {
  std::string name;
  Layer layer;
  Action action;
  std::uint8_t weight;  // within our sublayer
  std::vector<Condition> conditions;
};

inline constexpr std::uint8_t kPermitWeight = 12;
inline constexpr std::uint8_t kBlockWeight = 0;

// Everything blocked except the service itself, loopback, the adapter
// `adapterLuid`, DHCP and DHCPv6 to and from their servers' ports, and IPv6
// router and neighbour discovery; on every layer.
std::vector<Rule> KillSwitchRules(std::uint64_t adapterLuid);

}  // namespace orv::engine::wfp
