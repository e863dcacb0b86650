/*
 * Turns a host path into one log line, IPv4 before IPv6, with a shared helper formatting each
 * family.
 */
#include "engine/host/host_path.h"

namespace orv::engine {

namespace {

std::string familyText(const char* family, const FamilyPath& p) {
  std::string out = std::string(family) + " ";
  if (p.interfaceIndex == 0) return out + "none";
  // The name may be empty even when a route was found; index 7 then reads "#7".
  out += p.interfaceName.empty() ? "#" + std::to_string(p.interfaceIndex) : p.interfaceName;
  if (!p.gateway.empty()) out += " via " + p.gateway;
  for (const auto& a : p.addresses) out += " " + a;
  return out;
}

}  // namespace

std::string DescribePath(const HostPath& path) {
  return familyText("IPv4", path.v4) + ", " + familyText("IPv6", path.v6);
}

}  // namespace orv::engine
