#include "engine/stats.h"

namespace orv::engine {

Counter* Stats::Register(const std::string& name) {
  auto& slot = counters_[name];
  if (!slot) slot = std::make_unique<Counter>();
  return slot.get();
}

const Counter* Stats::Find(std::string_view name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

std::optional<std::int64_t> Stats::Value(std::string_view name) const {
  const Counter* c = Find(name);
  if (!c) return std::nullopt;
  return c->Value();
}

namespace {
std::string counterName(std::string_view kind, std::string_view tag, bool uplink) {
  return std::string(kind) + ">>>" + std::string(tag) + ">>>traffic>>>" + (uplink ? "uplink" : "downlink");
}
}  // namespace

std::string OutboundCounterName(std::string_view tag, bool uplink) { return counterName("outbound", tag, uplink); }
std::string InboundCounterName(std::string_view tag, bool uplink) { return counterName("inbound", tag, uplink); }

}  // namespace orv::engine
