// The choices behind the adapter's routes on Windows, as plain functions:
// which prefixes go into the system's one routing table, and which interface
// the engine's own sockets are bound to so they pass the adapter by.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::engine {

// `prefixes` as routes through the adapter, each with the bits past its
// length cleared. A default route becomes its two
// halves: more specific than the physical default route whatever the
// metrics, and still less specific than the local network's own routes,
// which keep applying.
std::vector<IpPrefix> AdapterRoutePrefixes(const std::vector<IpPrefix>& prefixes);

// A default route of one family found in the system's table.
struct DefaultRoute {
  std::uint64_t luid = 0;   // the interface it leaves by
  std::uint32_t index = 0;  // the same interface's index
  std::uint32_t metric = 0; // route metric plus interface metric
};

// The interface the system would use without the adapter: the cheapest
// default route not through the adapter `adapterLuid`; none when there is no
// such route.
std::optional<std::uint32_t> PhysicalInterface(std::span<const DefaultRoute> routes, std::uint64_t adapterLuid);

}  // namespace orv::engine
