#include "engine/dns/query_gate.h"

namespace orv::engine::dns {

struct QueryGate::State {
  Limits limits;
  std::unordered_map<std::string, Source> sources;  // those with a query in flight
  // ranks[n]: the sources holding n queries, in the order they came to n.
  std::vector<std::list<Source*>> ranks;
  std::size_t inFlight = 0;

  void remove(const std::shared_ptr<Slot>& slot) {
    slot->gone = true;
    Source* s = slot->source;
    std::size_t held = s->slots.size();
    s->slots.remove(slot);
    ranks[held].erase(s->rank);
    --inFlight;
    if (held == 1) {
      sources.erase(s->key);
      return;
    }
    s->rank = ranks[held - 1].insert(ranks[held - 1].end(), s);
  }

  // Ends the oldest query of the source holding the most.
  void evictOne() {
    for (std::size_t n = ranks.size() - 1; n > 0; --n) {
      if (ranks[n].empty()) continue;
      std::shared_ptr<Slot> slot = ranks[n].front()->slots.front();
      remove(slot);
      auto onEvict = std::move(slot->onEvict);
      if (onEvict) onEvict();
      return;
    }
  }
};

QueryGate::Ticket::~Ticket() {
  if (slot_ && !slot_->gone) state_->remove(slot_);
}

QueryGate::QueryGate() : QueryGate(Limits{}) {}

QueryGate::QueryGate(Limits limits) : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->ranks.resize(limits.perSource + 1);
}

std::optional<QueryGate::Ticket> QueryGate::Admit(const std::string& source, std::function<void()> onEvict) {
  State& st = *state_;
  auto found = st.sources.find(source);
  std::size_t held = found == st.sources.end() ? 0 : found->second.slots.size();
  if (held >= st.limits.perSource || st.limits.total == 0) return std::nullopt;
  // May end this source's own oldest query, when it is the one holding most.
  if (st.inFlight >= st.limits.total) st.evictOne();
  auto [it, added] = st.sources.try_emplace(source);
  Source& s = it->second;
  if (added) s.key = source;
  held = s.slots.size();
  if (held > 0) st.ranks[held].erase(s.rank);
  s.rank = st.ranks[held + 1].insert(st.ranks[held + 1].end(), &s);
  auto slot = std::make_shared<Slot>();
  slot->source = &s;
  slot->onEvict = std::move(onEvict);
  s.slots.push_back(slot);
  ++st.inFlight;
  return Ticket(state_, std::move(slot));
}

std::size_t QueryGate::InFlight() const { return state_->inFlight; }

std::string SourceKey(const IpAddress& address, std::uint16_t port) {
  // "a" keeps these apart from the other keys callers make (a session's).
  std::string key = "a";
  key.append(reinterpret_cast<const char*>(address.bytes.data()), address.v6 ? 16 : 4);
  key.push_back(static_cast<char>(port >> 8));
  key.push_back(static_cast<char>(port & 0xff));
  return key;
}

}  // namespace orv::engine::dns
