// Bounds the DNS queries a dns outbound answers at once, so one source
// asking names that are never answered cannot hold every slot. A source is
// an app's socket as the datapath sees it (address and port), or a session
// of the dns outbound; the datapath cannot tell local users apart, and most
// resolvers ask each lookup from a new port, so fairness is between
// sources:
//   - a source with `perSource` queries in flight has its next one refused;
//   - with `total` in flight, a new query takes the slot of the oldest query
//     of the source holding the most, which is ended (evicted).
// Either way the loser is answered at once (SERVFAIL), by the caller. A
// flood from many ports thus cycles through its own slots, while a source
// asking a little is admitted at once and waits behind none of it.
//
// Confined to one thread (the instance's): nothing here takes a lock.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/netstack/netaddr.h"

namespace orv::engine::dns {

class QueryGate {
 public:
  struct Limits {
    std::size_t perSource = 16;
    std::size_t total = 256;
  };

 private:
  struct Source;
  struct Slot {
    Source* source = nullptr;
    std::function<void()> onEvict;
    bool gone = false;  // evicted or released
  };
  struct Source {
    std::string key;
    std::list<std::shared_ptr<Slot>> slots;  // oldest first
    std::list<Source*>::iterator rank;       // in the list of sources holding as many
  };
  struct State;

 public:
  // A query's slot, freed when the ticket goes.
  class Ticket {
   public:
    Ticket(Ticket&&) = default;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    friend class QueryGate;
    Ticket(std::shared_ptr<State> state, std::shared_ptr<Slot> slot) : state_(std::move(state)), slot_(std::move(slot)) {}
    std::shared_ptr<State> state_;
    std::shared_ptr<Slot> slot_;
  };

  QueryGate();
  explicit QueryGate(Limits limits);

  // A slot for one query of `source`, or nullopt when the source has its
  // share in flight. `onEvict` runs (at most once, before the ticket goes)
  // when a newer query takes the slot.
  std::optional<Ticket> Admit(const std::string& source, std::function<void()> onEvict);

  std::size_t InFlight() const;

 private:
  std::shared_ptr<State> state_;
};

// The source key of an app's socket; other keys must not start with "a".
std::string SourceKey(const IpAddress& address, std::uint16_t port);

}  // namespace orv::engine::dns
