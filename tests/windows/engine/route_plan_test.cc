#include <gtest/gtest.h>

#include "engine/host/route_plan.h"

namespace orv::engine {
namespace {

std::vector<std::string> texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ToString());
  return out;
}

IpPrefix prefix(const char* text) { return *IpPrefix::Parse(text); }

TEST(RoutePlan, DefaultRoutesBecomeHalvesAndHostBitsAreCleared) {
  auto got = AdapterRoutePrefixes({prefix("0.0.0.0/0"), prefix("::/0"), prefix("198.51.100.77/24"),
                                   prefix("2001:db8::1/32"), prefix("203.0.113.5")});
  EXPECT_EQ(texts(got), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1",
                                                  "198.51.100.0/24", "2001:db8::/32", "203.0.113.5/32"}));
}

TEST(RoutePlan, PhysicalInterfaceIsTheCheapestDefaultRouteNotThroughTheAdapter) {
  constexpr std::uint64_t adapter = 0x47;
  const DefaultRoute routes[] = {{adapter, 40, 0}, {0x10, 11, 35}, {0x20, 12, 25}, {0x30, 13, 50}};
  EXPECT_EQ(PhysicalInterface(routes, adapter), 12u);
  const DefaultRoute onlyOurs[] = {{adapter, 40, 0}};
  EXPECT_EQ(PhysicalInterface(onlyOurs, adapter), std::nullopt);
  EXPECT_EQ(PhysicalInterface({}, adapter), std::nullopt);
}

}  // namespace
}  // namespace orv::engine
