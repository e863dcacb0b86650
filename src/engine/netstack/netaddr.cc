/*
 * Parses and prints IP addresses and prefixes, and keeps address sets as ranges of integers, one
 * list per family. Add appends a range per prefix, Seal sorts and merges them, and only then do
 * Invert and Contains give right answers, since both walk the ranges as sorted and disjoint.
 */
#include "engine/netstack/netaddr.h"

#include <algorithm>
#include <charconv>

#include "engine/netstack/inet_text.h"

namespace orv::engine {
namespace {

using U128 = unsigned __int128;

std::uint32_t v4Value(const IpAddress& a) {
  return (std::uint32_t{a.bytes[0]} << 24) | (std::uint32_t{a.bytes[1]} << 16) |
         (std::uint32_t{a.bytes[2]} << 8) | std::uint32_t{a.bytes[3]};
}

U128 v6Value(const IpAddress& a) {
  U128 v = 0;
  for (auto b : a.bytes) v = (v << 8) | b;
  return v;
}

template <class V>
void mergeRanges(std::vector<std::pair<V, V>>& r) {
  std::sort(r.begin(), r.end());
  std::vector<std::pair<V, V>> out;
  for (auto& x : r) {
    if (!out.empty() && (x.first <= out.back().second || x.first - 1 == out.back().second)) {
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  r.swap(out);
}

// The gaps between sorted merged ranges, and past both ends.
template <class V>
void invertRanges(std::vector<std::pair<V, V>>& r) {
  std::vector<std::pair<V, V>> out;
  V next = 0;
  for (const auto& x : r) {
    if (x.first > next) out.emplace_back(next, x.first - 1);
    // Nothing lies past the highest address, and adding 1 would wrap `next` to 0.
    if (x.second == ~V{0}) {
      r.swap(out);
      return;
    }
    next = x.second + 1;
  }
  out.emplace_back(next, ~V{0});
  r.swap(out);
}

template <class V>
bool inRanges(const std::vector<std::pair<V, V>>& r, V v) {
  // Finds the first range starting after `v`; only the one before it can hold `v`.
  auto it = std::upper_bound(r.begin(), r.end(), v, [](V x, const std::pair<V, V>& e) { return x < e.first; });
  if (it == r.begin()) return false;
  --it;
  return v <= it->second;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // The copy gives the text the terminating zero that a string_view may lack.
  std::string s(text);
  IpAddress a;
  if (ParseInetText(false, s.c_str(), a.bytes.data())) return a;
  if (ParseInetText(true, s.c_str(), a.bytes.data())) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

std::string IpAddress::ToString() const {
  return FormatInetText(v6, bytes.data());
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto addr = IpAddress::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  int max = addr->v6 ? 128 : 32;
  int bits = max;
  if (slash != std::string_view::npos) {
    auto digits = text.substr(slash + 1);
    // All digits must be consumed, so "/", "/8x" and "/33" on IPv4 are refused. Address bits past
    // the prefix are kept here; IpSet::Add masks them.
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || bits < 0 || bits > max) {
      return std::nullopt;
    }
  }
  return IpPrefix{*addr, bits};
}

std::string IpPrefix::ToString() const { return address.ToString() + "/" + std::to_string(bits); }

void IpSet::Add(const IpPrefix& p) {
  if (!p.address.v6) {
    std::uint32_t mask = p.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - p.bits);
    std::uint32_t lo = v4Value(p.address) & mask;
    v4_.emplace_back(lo, lo | ~mask);
  } else {
    U128 mask = p.bits == 0 ? 0 : ~U128{0} << (128 - p.bits);
    U128 lo = v6Value(p.address) & mask;
    v6_.emplace_back(lo, lo | ~mask);
  }
}

void IpSet::Seal() {
  mergeRanges(v4_);
  mergeRanges(v6_);
}

// A family without ranges becomes all of its addresses, so inverting an IPv6-only set takes in
// every IPv4 address.
void IpSet::Invert() {
  invertRanges(v4_);
  invertRanges(v6_);
}

bool IpSet::Contains(const IpAddress& a) const {
  return a.v6 ? inRanges(v6_, v6Value(a)) : inRanges(v4_, v4Value(a));
}

const std::vector<IpPrefix>& PrivatePrefixes() {
  static const std::vector<IpPrefix> list = [] {
    std::vector<IpPrefix> out;
    for (const char* t : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",
                          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4",
                          "255.255.255.255/32", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8"}) {
      // Each literal must parse, as the result is dereferenced unchecked.
      out.push_back(*IpPrefix::Parse(t));
    }
    return out;
  }();
  return list;
}

}  // namespace orv::engine
