// TCP entering the adapter, ended by the host's own TCP stack: each family's
// packets are translated (netstack/tcp_nat.h) so that a listener of ours on
// the adapter's address accepts every connection, and the listener learns
// the original destination from the translation table.
//
// An app's connection is opened outbound first: its SYN is held back while
// the routed outbound connects, then let through to the listener; a
// destination that refuses (or a blackhole) is answered with a reset, so
// the app sees a refused connection rather than one that opens and dies.
// Through a node the outbound opens once the node accepts, before the node
// has tried the destination: a destination that refuses shows only when the
// node ends without an answer, which the VLESS stream reads as a reset, so
// the relay resets the app's connection (not a clean end with no reply).
// With sniffing on, routing needs the connection's first bytes, so it is
// accepted first and opened outbound once they have been read (briefly: a
// client that does not speak first is routed by address).
//
// Connections not yet accepted (half-open) are few and short-lived: one the
// app resets is forgotten at once, one the listener has not accepted within
// a few seconds is given up, and when the table is full a new SYN takes the
// place of the oldest, whose app (if still waiting for the outbound) is
// reset. A flood of SYNs therefore churns the table rather than fills it, and
// another app's connection, which completes within a round trip, gets its turn.
// Every local app's connection comes from the host's address: the datapath
// has no finer source to share the table by than time.
//
// Confined to the instance's worker thread: nothing here takes a lock.
#pragma once

#include <list>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/config/config.h"
#include "engine/tun/packet_port.h"
#include "engine/tun/token_bucket.h"
#include "engine/tun/tun_host.h"
#include "engine/netstack/tcp_nat.h"

namespace orv::engine {

class TunTcp : public std::enable_shared_from_this<TunTcp> {
 public:
  using Clock = netstack::TcpNat::Clock;

  // One translation table and listener per family of the adapter's
  // `gateway`. `dnsServers`: connections to port 53 of these are answered
  // by the dns outbound rather than relayed.
  static Result<std::shared_ptr<TunTcp>> Create(const asio::any_io_executor& ex, const TunConfig& config,
                                                PacketPort& port, TunHost& host,
                                                std::vector<IpAddress> dnsServers);

  // Starts accepting; the loops hold this object until the worker stops.
  void Start();
  // A TCP packet read from the adapter, with what the adapter said of it.
  void Handle(netstack::Packet& packet, const PacketOffload& offload, Clock::time_point now);
  // Forgets idle sessions and connections the app gave up on, and logs
  // those dropped for newer ones.
  void Sweep(Clock::time_point now);
  // Stops accepting; relays already running end with the worker.
  void Close();
  // Connections ended (relays, and half-open ones forgotten) since the last call.
  std::size_t TakeEnded() { return std::exchange(ended_, 0); }

 private:
  struct Family {
    netstack::TcpNat nat;
    asio::ip::tcp::acceptor acceptor;
    Clock::time_point expired{};  // when a full table was last swept for a new SYN
  };
  // A connection opened outbound (or being opened) before the listener
  // has accepted it.
  struct Pending {
    std::vector<std::uint8_t> syn;  // the app's first SYN, checksum complete, let through once open
    StreamPtr remote;               // null while opening, for hijacked DNS and when sniffing
    bool opening = true;
    Clock::time_point since;
    std::list<netstack::TcpNatFlow>::iterator place;  // in byAge_
    // While the outbound opens: the deadline of its race, whose cancelling
    // gives the opening up (a forgotten connection holds no socket).
    asio::steady_timer* openDeadline = nullptr;
    std::uint64_t id = 0;  // tells the opening its own entry from a later one of the same flow
  };

  TunTcp(PacketPort& port, TunHost& host, std::vector<IpAddress> dnsServers, const SniffingConfig& sniffing)
      : port_(port),
        host_(host),
        dnsServers_(std::move(dnsServers)),
        sniffHttp_(sniffing.Sniffs("http")),
        sniffTls_(sniffing.Sniffs("tls")),
        newConnections_(kNewConnectionsPerSecond, 2 * kNewConnectionsPerSecond, Clock::now()) {}
  static constexpr double kNewConnectionsPerSecond = 5000;  // after a burst of two seconds' worth
  Family* familyOf(bool v6) { return v6 ? v6_.get() : v4_.get(); }
  bool hijacked(const netstack::Endpoint& destination) const;
  // Whether the family's table has room for a new session; a full one is
  // swept for expired sessions, at most every few tenths of a second.
  bool roomFor(Family& family, Clock::time_point now);
  void reset(const netstack::Packet& packet);
  using PendingMap = std::unordered_map<netstack::TcpNatFlow, Pending, netstack::TcpNatFlowHash>;
  // Forgets a half-open connection, closing what was opened for it.
  void forget(PendingMap::iterator it);
  // Makes room for one more by forgetting the oldest, reset if its app still waits.
  void evictOldest();
  void letThrough(Family& family, std::span<std::uint8_t> syn, Clock::time_point now);
  asio::awaitable<void> open(netstack::TcpNatFlow flow, bool v6, std::uint64_t id);
  // The entry of `flow` if it is still the one numbered `id`.
  PendingMap::iterator pendingEntry(const netstack::TcpNatFlow& flow, std::uint64_t id);
  asio::awaitable<void> acceptLoop(Family& family);
  asio::awaitable<void> serve(asio::ip::tcp::socket client, netstack::TcpNatFlow flow, StreamPtr remote);
  // Reads the first bytes, opens the outbound by what they name, relays.
  asio::awaitable<void> sniffAndServe(asio::ip::tcp::socket client, netstack::TcpNatFlow flow);
  // Fills `origin` from the bytes a client sent first; true while they may
  // still name a server once more arrive.
  bool sniffFirstBytes(std::span<const std::uint8_t> first, FlowOrigin& origin) const;
  static FlowOrigin originOf(const netstack::TcpNatFlow& flow);

  PacketPort& port_;
  TunHost& host_;
  std::vector<IpAddress> dnsServers_;
  bool sniffHttp_, sniffTls_;
  std::unique_ptr<Family> v4_, v6_;
  PendingMap pending_;
  std::list<netstack::TcpNatFlow> byAge_;  // every key of pending_, the oldest first
  // New connections the whole adapter may start: past it a SYN is reset at
  // the cost of one written packet, so a flood of connections opened and
  // dropped cannot take the worker from everything else.
  TokenBucket newConnections_;
  std::size_t ended_ = 0;
  std::uint64_t lastPendingId_ = 0;
  std::uint64_t evicted_ = 0;  // half-open connections dropped for newer ones since the last sweep, which logs them
  std::vector<std::uint8_t> out_;  // the reset being written
  bool closed_ = false;
};

}  // namespace orv::engine
