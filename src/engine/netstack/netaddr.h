// IP addresses, prefixes and address sets for routing and adapter settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::engine {

struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

  static std::optional<IpAddress> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpPrefix {
  IpAddress address;
  int bits = 0;

  // "10.0.0.0/8", "fd00::/8"; a bare address is a host prefix (/32, /128).
  static std::optional<IpPrefix> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

// A set of addresses built from prefixes, merged into sorted ranges so a
// lookup is a binary search whatever the list's size.
class IpSet {
 public:
  void Add(const IpPrefix& p);
  // Sorts and merges; call once after the last Add.
  void Seal();
  // Makes the set every address outside it; after Seal.
  void Invert();
  bool Contains(const IpAddress& a) const;
  bool Empty() const { return v4_.empty() && v6_.empty(); }

 private:
  using U128 = unsigned __int128;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

// The built-in "geoip:private" list: private, loopback, link-local and
// reserved ranges.
const std::vector<IpPrefix>& PrivatePrefixes();

}  // namespace orv::engine
