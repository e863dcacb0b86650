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

#include "engine/inbounds/packet_port.h"
#include "engine/inbounds/tun_host.h"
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

  TunUdp(const asio::any_io_executor& ex, PacketPort& port, TunHost& host, Limits limits)
      : ex_(ex), port_(port), host_(host), limits_(limits) {}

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
  };

  void close(const std::shared_ptr<Flow>& flow);
  void startWriting(const std::shared_ptr<Flow>& flow);
  asio::awaitable<void> open(std::shared_ptr<Flow> flow);
  asio::awaitable<void> writeQueued(std::shared_ptr<Flow> flow);
  asio::awaitable<void> readAnswers(std::shared_ptr<Flow> flow);

  asio::any_io_executor ex_;
  PacketPort& port_;
  TunHost& host_;
  Limits limits_;
  std::unordered_map<Key, std::shared_ptr<Flow>, netstack::TcpNatFlowHash> flows_;
  bool closed_ = false;
};

}  // namespace orv::engine
