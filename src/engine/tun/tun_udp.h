// UDP entering the adapter: one flow per app socket and destination, each
// carried by a datagram stream the routed outbound opens (a connected
// socket for freedom, the UDP command for VLESS), with its answers written
// back into the adapter as coming from the destination. A flow nothing
// crossed for a while is closed.
//
// Confined to the instance's worker thread: nothing here takes a lock.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/tun/packet_port.h"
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
    std::size_t queuedPerFlow = 64;  // datagrams waiting for their stream
  };

  // `sniffQuic`: a flow's first datagrams are read as a QUIC Initial and the
  // flow routed by the server name they carry.
  TunUdp(const asio::any_io_executor& ex, PacketPort& port, TunHost& host, Limits limits, bool sniffQuic)
      : ex_(ex), port_(port), host_(host), limits_(limits), sniffQuic_(sniffQuic) {}

  // An app's datagram read from the adapter.
  void Handle(const netstack::Packet& packet, Clock::time_point now);
  // Closes flows idle past the limit.
  void Sweep(Clock::time_point now);
  void Close();
  std::size_t size() const { return flows_.size(); }

 private:
  // Keyed like a TCP connection: the app's end and where it sends.
  using Key = netstack::TcpNatFlow;
  struct Flow {
    Key key;
    StreamPtr stream;  // null while opening
    std::deque<std::vector<std::uint8_t>> queue;
    bool writing = false;
    bool closed = false;
    Clock::time_point lastSeen;
    // While the flow's first datagrams are sniffed: woken by each new one.
    asio::steady_timer* sniffWait = nullptr;
  };

  void close(const std::shared_ptr<Flow>& flow);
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
  bool closed_ = false;
};

}  // namespace orv::engine
