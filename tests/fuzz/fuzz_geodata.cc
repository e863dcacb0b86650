// The list files' reader on arbitrary bytes, read both as geosite.dat and as
// geoip.dat, and what it hands over compiled as the router would: no crash,
// no hang, nothing read past the input.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/matching/domain_matcher.h"
#include "engine/matching/geodata.h"

using namespace orv;
using namespace orv::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view dat(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> names{"cn", "cn@ads", "cn@!cn", "us"};
  std::vector<DomainMatcher> sites(names.size());
  auto found = ParseGeoSite(Context(), dat, names, [&](std::size_t i, const SiteEntry& e) {
    if (e.type <= static_cast<std::uint64_t>(DomainKind::Full)) (void)sites[i].Add(static_cast<DomainKind>(e.type), e.value);
  });
  if (found) {
    for (auto& m : sites) {
      m.Seal();
      for (const char* host : {"www.qq.com", "cn", "", "a.b.c.d.e.f.example"}) (void)m.Match(host);
    }
  }
  static const std::vector<std::string> codes{"cn", "private"};
  auto ips = ParseGeoIp(Context(), dat, codes);
  if (ips) {
    for (const auto& list : *ips) {
      if (!list) continue;
      IpSet set;
      for (const auto& p : list->prefixes) set.Add(p);
      set.Seal();
      if (list->reverse) set.Invert();
      for (const char* a : {"1.2.3.4", "0.0.0.0", "255.255.255.255", "::", "240e::1"}) (void)set.Contains(*IpAddress::Parse(a));
    }
  }
  return 0;
}
