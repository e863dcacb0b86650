// IP fragments at the adapter: datagrams an app's kernel cut to the MTU are
// put back together before the datapath parses them (IPv4 by RFC 791, IPv6
// by RFC 8200), and packets made here that are larger than the MTU are cut
// on the way back. Reassembly is bounded, as its input may be hostile (a
// VM's or container's traffic routed into the adapter can be anything):
// the datagram's size, the pieces of one datagram, the time they may take
// and the memory of everything pending. A piece overlapping another drops
// its whole datagram, and what of it comes later (RFC 5722; the same for
// IPv4, whose rule of "later data wins" is what overlap attacks use); an
// exact duplicate is taken as the network's, and ignored.
//
// Confined to one thread (the adapter's): nothing here takes a lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine::netstack {

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    // From a datagram's first piece: the rest must come within this.
    std::chrono::seconds timeout{30};
    // Bytes held for every pending datagram together, their bookkeeping
    // counted; past it the oldest pending datagrams go first.
    std::size_t memory = 4u << 20;
    // Pieces of one datagram: a 65,535-byte datagram at the smallest MTU
    // (576) takes 119.
    std::size_t fragments = 128;
  };

  enum class Verdict {
    kNotFragment,  // a whole packet: use it as it is
    kHeld,         // a piece kept (or a duplicate ignored) until the rest comes
    kDropped,      // refused: malformed, overlapping, too large, too many pieces
    kComplete,     // the last missing piece: `out` holds the whole datagram
  };

  Reassembler();
  explicit Reassembler(Limits limits) : limits_(limits) {}

  // Takes one packet read from the adapter. kComplete leaves in `out` the
  // datagram as one packet: IPv4 with the first piece's header, IPv6 with
  // the first piece's headers before the fragment header and no fragment
  // header. An IPv6 packet with a fragment header and no other piece
  // (offset 0, no more to come) is complete at once (RFC 6946).
  Verdict Offer(std::span<const std::uint8_t> packet, Clock::time_point now, std::vector<std::uint8_t>& out);

  std::size_t pending() const { return entries_.size(); }
  std::size_t memory() const { return charged_; }

 private:
  struct Key {
    bool v6 = false;
    std::uint8_t protocol = 0;  // IPv4 only: IPv6 keys on addresses and id
    std::uint32_t id = 0;
    IpAddress source, destination;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Piece {
    std::size_t offset = 0;
    std::vector<std::uint8_t> data;
  };
  struct Entry {
    Key key;
    Clock::time_point deadline;
    std::vector<std::uint8_t> head;  // headers of the piece at offset 0; empty until it came
    std::size_t nextHeaderAt = 0;    // IPv6: where in `head` the fragment header was named
    std::uint8_t nextHeader = 0;     // IPv6: what the first piece's fragment header said follows
    std::vector<Piece> pieces;       // by offset, none overlapping
    std::size_t covered = 0;         // bytes the pieces hold
    std::size_t total = 0;           // the datagram's length past its headers, once the last piece came
    bool lastSeen = false;
    bool poisoned = false;  // dropped: later pieces are dropped too until the deadline
    std::size_t charged = 0;
  };
  using Entries = std::list<Entry>;  // oldest first: deadlines come in this order

  // One piece as read from a packet.
  struct Fragment {
    Key key;
    std::span<const std::uint8_t> head;
    std::size_t nextHeaderAt = 0;
    std::uint8_t nextHeader = 0;
    std::size_t offset = 0;
    bool more = false;
    std::span<const std::uint8_t> data;
  };
  enum class Read { kWhole, kFragment, kBad };
  static Read read(std::span<const std::uint8_t> packet, Fragment& f);
  static void join(const Entry& e, std::vector<std::uint8_t>& out);

  Verdict add(Entries::iterator it, const Fragment& f, std::vector<std::uint8_t>& out);
  Verdict poison(Entries::iterator it);
  // Makes room for `bytes` more, dropping the oldest datagrams but `keep`;
  // false when even that is not enough.
  bool charge(Entries::iterator keep, std::size_t bytes);
  void erase(Entries::iterator it);
  void expire(Clock::time_point now);

  Limits limits_;
  Entries entries_;
  std::unordered_map<Key, Entries::iterator, KeyHash> index_;
  std::size_t charged_ = 0;
};

// Cuts `packet` (one whole IPv4 or IPv6 packet) into fragments of at most
// `mtu` bytes each, numbered `id` (IPv4 keeps its low 16 bits), written to
// `out` in order. An IPv4 packet's fragments go without "don't fragment":
// only packets made here are cut, and this is their sender. IPv4 options are
// not cut (an error: packets made here have none).
Error FragmentPacket(std::span<const std::uint8_t> packet, std::size_t mtu, std::uint32_t id,
                     std::vector<std::vector<std::uint8_t>>& out);

}  // namespace orv::engine::netstack
