// Address translation that lets the host's own TCP stack end every TCP
// connection entering the adapter. The adapter has its address A and a second,
// unused address B in its prefix. A packet an app sent (client C, destination
// D) is rewritten to come from B:natport and go to the engine's listener on
// A:listen_port, and written back into the adapter; the listener's answers
// (A:listen_port to B:natport) are rewritten to come from D and go to C. The
// listener learns D by looking up the peer its accept reports, B:natport.
//
// One table serves one address family; an adapter with both has two. A table
// is confined to the thread that runs the adapter's loop: it takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "engine/netstack/netaddr.h"
#include "engine/netstack/packet.h"

namespace orv::engine::netstack {

struct TcpNatConfig {
  IpAddress adapter;  // A, where the listener is bound
  IpAddress peer;     // B, the source of every rewritten connection
  std::uint16_t listen_port = 0;
  // Ports on B handed to sessions, taken in turn round the range so a port
  // comes back as late as it can (the listener's old socket may linger).
  std::uint16_t first_port = 10000;
  std::uint16_t last_port = 65535;
  std::size_t max_sessions = 16384;
  // A session no packet crossed for this long is forgotten.
  std::chrono::seconds idle_timeout{600};
  // The same after a reset, or after both sides sent FIN: only the last ACKs
  // and retransmissions are still to come.
  std::chrono::seconds closing_timeout{10};
};

// One translated connection as the app made it.
struct TcpNatFlow {
  Endpoint client;       // C, the app's end
  Endpoint destination;  // D, where the app meant to connect
  friend bool operator==(const TcpNatFlow&, const TcpNatFlow&) = default;
};

struct TcpNatFlowHash {
  std::size_t operator()(const TcpNatFlow& f) const;
};

// The second address the translation needs in the adapter's prefix: the one
// after the adapter's own (else the one before), never the prefix's network
// or IPv4 broadcast address. None when the prefix has no room for it.
std::optional<IpAddress> NatPeerAddress(const IpAddress& adapter, int prefixBits);

enum class TcpNatVerdict {
  kRewritten,   // write the packet back into the adapter
  kNoSession,   // no session owns it (a non-SYN of an unknown flow): drop it or answer with a reset
  kTableFull,   // a new connection found no free port: answer with a reset
  kNotHandled,  // not TCP, or not this table's family
};

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<TcpNat> Create(const TcpNatConfig& config);

  // A packet read from the adapter, either direction: from the listener
  // (source A:listen_port) it goes back to the app, anything else is an app's.
  TcpNatVerdict Translate(Packet& packet, Clock::time_point now);
  // An app's packet: C to D becomes B:natport to A:listen_port. A SYN
  // without ACK of an unknown flow opens a session.
  TcpNatVerdict RewriteFromClient(Packet& packet, Clock::time_point now);
  // The listener's packet: A:listen_port to B:natport becomes D to C.
  TcpNatVerdict RewriteFromListener(Packet& packet, Clock::time_point now);

  // Whether an app's SYN of `flow` would belong to its existing session; not
  // when there is none, or when the session has expired or is closing (a
  // SYN then opens a new one: the app reuses its port).
  bool Holds(const TcpNatFlow& flow, Clock::time_point now) const;

  // The connection behind the peer address the listener's accept reports.
  std::optional<TcpNatFlow> Lookup(const Endpoint& peer) const;

  // Forgets sessions idle past their timeout. Linear in the table's size;
  // the loop calls it every few seconds, and a new connection finding the
  // table full calls it first.
  void Expire(Clock::time_point now);

  std::size_t size() const { return by_port_.size(); }
  const TcpNatConfig& config() const { return config_; }

 private:
  struct Session {
    TcpNatFlow flow;
    Clock::time_point last_seen;
    bool client_fin = false;
    bool listener_fin = false;
    bool reset = false;
    bool closing() const { return reset || (client_fin && listener_fin); }
  };

  explicit TcpNat(const TcpNatConfig& config) : config_(config), next_port_(config.first_port) {}
  std::optional<std::uint16_t> open(const TcpNatFlow& flow, Clock::time_point now);
  void forget(std::uint16_t port);
  bool expired(const Session& s, Clock::time_point now) const;

  TcpNatConfig config_;
  std::uint16_t next_port_;
  std::unordered_map<std::uint16_t, Session> by_port_;
  std::unordered_map<TcpNatFlow, std::uint16_t, TcpNatFlowHash> by_flow_;
};

}  // namespace orv::engine::netstack
