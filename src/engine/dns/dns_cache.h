// Addresses looked up for routing, kept as long as their records allow and
// bounded in number, so a page naming thousands of hosts cannot grow it
// without limit. Confined to the instance's worker thread: no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::engine {

class DnsCache {
 public:
  using Clock = std::chrono::steady_clock;
  // TTLs are kept within these bounds: a 0 would make every connection ask
  // again, a day-long one would outlive a changed record.
  static constexpr std::chrono::seconds kMinTtl{5};
  static constexpr std::chrono::seconds kMaxTtl{3600};

  explicit DnsCache(std::size_t capacity = 4096) : capacity_(capacity) {}

  // The addresses of `name` while fresh; nullopt when unknown or expired.
  std::optional<std::vector<IpAddress>> Find(const std::string& name, Clock::time_point now);
  // Keeps `addresses` (possibly none: a name without records) for `ttl`;
  // the least recently used entry goes when full.
  void Put(const std::string& name, std::vector<IpAddress> addresses, std::chrono::seconds ttl,
           Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::vector<IpAddress> addresses;
    Clock::time_point expires;
    std::list<std::string>::iterator use;  // its place in order_
  };
  std::size_t capacity_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // most recently used first
};

}  // namespace orv::engine
