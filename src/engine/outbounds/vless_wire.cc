#include "engine/outbounds/vless_wire.h"

namespace orv::engine::vless {
namespace {

enum AddressType : std::uint8_t { kIPv4 = 1, kDomain = 2, kIPv6 = 3 };

}  // namespace

std::string RequestHeader(const std::array<std::uint8_t, 16>& id, Command command, const Destination& dest) {
  std::string h;
  h.push_back(static_cast<char>(kVersion));
  h.append(reinterpret_cast<const char*>(id.data()), id.size());
  h.push_back(0);  // no addons
  h.push_back(static_cast<char>(command));
  h.push_back(static_cast<char>(dest.port >> 8));
  h.push_back(static_cast<char>(dest.port & 0xff));
  if (dest.ip && !dest.ip->v6) {
    h.push_back(static_cast<char>(kIPv4));
    h.append(reinterpret_cast<const char*>(dest.ip->bytes.data()), 4);
  } else if (dest.ip) {
    h.push_back(static_cast<char>(kIPv6));
    h.append(reinterpret_cast<const char*>(dest.ip->bytes.data()), 16);
  } else {
    h.push_back(static_cast<char>(kDomain));
    h.push_back(static_cast<char>(dest.host.size()));
    h += dest.host;
  }
  return h;
}

}  // namespace orv::engine::vless
