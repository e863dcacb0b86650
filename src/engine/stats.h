// Named traffic counters of one instance ("outbound>>>TAG>>>traffic>>>uplink").
// The set of counters is fixed when the instance is created, so lookups need no
// lock; values are atomics updated by the relays.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orv::engine {

class Counter {
 public:
  void Add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

class Stats {
 public:
  // Registers (or returns the existing) counter; only while the instance is
  // being built.
  Counter* Register(const std::string& name);
  // nullptr when no counter has that name.
  const Counter* Find(std::string_view name) const;
  std::optional<std::int64_t> Value(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
};

std::string OutboundCounterName(std::string_view tag, bool uplink);
std::string InboundCounterName(std::string_view tag, bool uplink);

}  // namespace orv::engine
