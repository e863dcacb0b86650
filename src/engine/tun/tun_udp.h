// UDP entering the adapter: one flow per app socket and destination, each
// carried by a datagram stream the routed outbound opens (a connected
// socket for freedom, the UDP command for VLESS), with its answers written
// back into the adapter as coming from the destination. A flow nothing
// crossed for a while is closed.
//
// Flows are kept in the order they were last used, so a full table costs the
// same per datagram as an empty one: a new flow takes the place of the flow
// idle the longest, and the idle sweep stops at the first flow still in use.
// Flows nothing has answered yet are kept apart: one unanswered for a second
// goes first when room is needed, and any after a few idle seconds (a flood
// to ever new destinations leaves only those), while a flow that was answered
// keeps its full idle time.
// Each app socket holds at most `flowsPerSource` flows and opens new ones at
// `newFlowsPerSecond` (after a burst of `newFlowBurst`): past either its new
// destinations are dropped (its flows stay), so a socket sending to ever new
// destinations costs a lookup per datagram and churns others' flows only at
// that rate. The datapath cannot tell one local user from another (every
// app's datagrams come from the host's address); an app socket, its address
// and port, is the finest source it sees.
//
// Confined to the instance's worker thread: nothing here takes a lock.
#pragma once

#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/tun/packet_port.h"
#include "engine/tun/token_bucket.h"
#include "engine/tun/tun_host.h"
#include "engine/netstack/packet.h"
#include "engine/netstack/tcp_nat.h"

namespace orv::engine {

class TunUdp : public std::enable_shared_from_this<TunUdp> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::seconds idle{60};
    std::size_t maxFlows = 8192;
    std::size_t flowsPerSource = 1024;
    double newFlowsPerSecond = 256;
    double newFlowBurst = 1024;
    std::size_t queuedPerFlow = 64;  // datagrams waiting for their stream
  };

  // `sniffQuic`: a flow's first datagrams are read as a QUIC Initial and the
  // flow routed by the server name they carry.
  TunUdp(const asio::any_io_executor& ex, PacketPort& port, TunHost& host, Limits limits, bool sniffQuic)
      : ex_(ex), port_(port), host_(host), limits_(limits), sniffQuic_(sniffQuic) {}

  // An app's datagram read from the adapter.
  void Handle(const netstack::Packet& packet, Clock::time_point now);
  // Closes flows idle past the limit, and logs what the limits cost since.
  void Sweep(Clock::time_point now);
  void Close();
  std::size_t size() const { return flows_.size(); }
  // Flows closed since the last call.
  std::size_t TakeEnded() { return std::exchange(ended_, 0); }

 private:
  // Keyed like a TCP connection: the app's end and where it sends.
  using Key = netstack::TcpNatFlow;
  struct SourceHash {
    std::size_t operator()(const netstack::Endpoint& e) const { return netstack::TcpNatFlowHash{}({e, {}}); }
  };
  struct Flow {
    Key key;
    StreamPtr stream;  // null while opening
    std::deque<std::vector<std::uint8_t>> queue;
    bool writing = false;
    bool closed = false;
    Clock::time_point lastSeen;
    bool answered = false;
    std::list<std::shared_ptr<Flow>>::iterator place;  // in unanswered_ or answered_
    // While the flow's first datagrams are sniffed: woken by each new one.
    asio::steady_timer* sniffWait = nullptr;
  };

  void close(std::shared_ptr<Flow> flow);  // by value: it may be the table's own reference
  // Marks the flow as the one used last (`answer`: by an answer).
  void touch(Flow& flow, Clock::time_point now, bool answer = false);
  // The flow whose place a new one takes in a full table.
  std::shared_ptr<Flow> evictable(Clock::time_point now) const;
  std::list<std::shared_ptr<Flow>>& listOf(const Flow& flow) { return flow.answered ? answered_ : unanswered_; }
  void startWriting(const std::shared_ptr<Flow>& flow);
  asio::awaitable<void> open(std::shared_ptr<Flow> flow);
  // The QUIC server name in the flow's first datagrams, waiting briefly for
  // more while they may still hold it; empty when none.
  asio::awaitable<std::string> sniffQuic(Flow& flow);
  asio::awaitable<void> writeQueued(std::shared_ptr<Flow> flow);
  asio::awaitable<void> readAnswers(std::shared_ptr<Flow> flow);

  asio::any_io_executor ex_;
  PacketPort& port_;
  TunHost& host_;
  Limits limits_;
  bool sniffQuic_;
  std::unordered_map<Key, std::shared_ptr<Flow>, netstack::TcpNatFlowHash> flows_;
  // Every flow in flows_, by whether it was answered, the one used longest
  // ago first.
  std::list<std::shared_ptr<Flow>> unanswered_, answered_;
  // An app socket's share, kept while it holds flows (one that holds none
  // has its whole burst again).
  struct Source {
    std::size_t flows = 0;
    TokenBucket newFlows;
  };
  Source source(Clock::time_point now) const {
    return Source{0, TokenBucket(limits_.newFlowsPerSecond, limits_.newFlowBurst, now)};
  }
  // Whether `source` may open one more flow now; takes it from its share.
  bool admit(const netstack::Endpoint& source, Clock::time_point now);
  std::unordered_map<netstack::Endpoint, Source, SourceHash> perSource_;
  // Since the last sweep, which logs them: flows closed to make room for a
  // new one, and new flows' datagrams dropped for their socket's share.
  std::uint64_t evicted_ = 0, shed_ = 0;
  std::size_t ended_ = 0;  // flows closed since TakeEnded
  bool closed_ = false;
};

}  // namespace orv::engine
