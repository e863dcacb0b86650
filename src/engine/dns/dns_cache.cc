#include "engine/dns/dns_cache.h"

#include <algorithm>

namespace orv::engine {

std::optional<std::vector<IpAddress>> DnsCache::Find(const std::string& name, Clock::time_point now) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  if (now >= it->second.expires) {
    order_.erase(it->second.use);
    entries_.erase(it);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second.use);
  return it->second.addresses;
}

void DnsCache::Put(const std::string& name, std::vector<IpAddress> addresses, std::chrono::seconds ttl,
                   Clock::time_point now) {
  if (capacity_ == 0) return;
  ttl = std::clamp(ttl, kMinTtl, kMaxTtl);
  if (auto it = entries_.find(name); it != entries_.end()) {
    it->second.addresses = std::move(addresses);
    it->second.expires = now + ttl;
    order_.splice(order_.begin(), order_, it->second.use);
    return;
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(order_.back());
    order_.pop_back();
  }
  order_.push_front(name);
  entries_.emplace(name, Entry{std::move(addresses), now + ttl, order_.begin()});
}

}  // namespace orv::engine
