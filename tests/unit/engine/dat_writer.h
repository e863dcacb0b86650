// Writes geosite.dat and geoip.dat in their protobuf layout (see
// engine/geodata.h), so tests make the lists they read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::test {

inline void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void PutVarintField(std::string& out, unsigned field, std::uint64_t v) {
  PutVarint(out, field << 3);
  PutVarint(out, v);
}

inline void PutBytesField(std::string& out, unsigned field, std::string_view bytes) {
  PutVarint(out, (field << 3) | 2);
  PutVarint(out, bytes.size());
  out.append(bytes);
}

struct DatDomain {
  unsigned type;  // 0 keyword, 1 regexp, 2 domain, 3 full
  std::string value;
  std::vector<std::string> attrs;
};

struct DatSite {
  std::string code;
  std::vector<DatDomain> domains;
};

inline std::string GeoSiteDat(const std::vector<DatSite>& sites) {
  std::string list;
  for (const auto& s : sites) {
    std::string site;
    PutBytesField(site, 1, s.code);
    for (const auto& d : s.domains) {
      std::string domain;
      PutVarintField(domain, 1, d.type);
      PutBytesField(domain, 2, d.value);
      for (const auto& a : d.attrs) {
        std::string attr;
        PutBytesField(attr, 1, a);
        PutVarintField(attr, 2, 1);
        PutBytesField(domain, 3, attr);
      }
      PutBytesField(site, 2, domain);
    }
    PutBytesField(list, 1, site);
  }
  return list;
}

struct DatGeoIp {
  std::string code;
  std::vector<std::string> cidrs;  // "1.2.3.0/24"
  bool reverse = false;
};

inline std::string GeoIpDat(const std::vector<DatGeoIp>& lists) {
  std::string out;
  for (const auto& l : lists) {
    std::string geo;
    PutBytesField(geo, 1, l.code);
    for (const auto& c : l.cidrs) {
      auto p = engine::IpPrefix::Parse(c);
      std::string cidr;
      PutBytesField(cidr, 1, std::string_view(reinterpret_cast<const char*>(p->address.bytes.data()), p->address.v6 ? 16 : 4));
      PutVarintField(cidr, 2, static_cast<std::uint64_t>(p->bits));
      PutBytesField(geo, 2, cidr);
    }
    if (l.reverse) PutVarintField(geo, 3, 1);
    PutBytesField(out, 1, geo);
  }
  return out;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace orv::test
