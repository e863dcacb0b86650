/*
 * Turns prefixes into routes the system accepts and picks the cheapest default route that avoids
 * the adapter. Both are plain computations over their arguments and share no state.
 */
#include "engine/host/route_plan.h"

#include <algorithm>

namespace orv::engine {

namespace {

// The system refuses a route whose address has bits past the prefix.
IpPrefix network(IpPrefix p) {
  int len = p.address.v6 ? 16 : 4;
  for (int i = 0; i < len; ++i) {
    // How many leading bits of byte i lie inside the prefix. For a /20, bytes 0 and 1 keep 8, byte
    // 2 keeps 4 (mask 0xf0) and byte 3 keeps 0.
    int keep = std::clamp(p.bits - i * 8, 0, 8);
    p.address.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00 >> keep);
  }
  return p;
}

}  // namespace

std::vector<IpPrefix> AdapterRoutePrefixes(const std::vector<IpPrefix>& prefixes) {
  std::vector<IpPrefix> out;
  for (const auto& p : prefixes) {
    if (p.bits != 0) {
      out.push_back(network(p));
      continue;
    }
    IpPrefix low;
    low.address.v6 = p.address.v6;
    low.bits = 1;
    IpPrefix high = low;
    high.address.bytes[0] = 0x80;
    out.push_back(low);
    out.push_back(high);
  }
  return out;
}

std::optional<std::uint32_t> PhysicalInterface(std::span<const DefaultRoute> routes, std::uint64_t adapterLuid) {
  const DefaultRoute* best = nullptr;
  for (const auto& r : routes) {
    if (r.luid == adapterLuid) continue;
    // The comparison is strict, so of two equal metrics the earlier route wins.
    if (!best || r.metric < best->metric) best = &r;
  }
  if (!best) return std::nullopt;
  return best->index;
}

}  // namespace orv::engine
