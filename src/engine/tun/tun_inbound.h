// The tun inbound: reads every packet the adapter delivers and hands it on
// by protocol. TCP is ended by the host's own stack (tun_tcp.h), UDP becomes
// flows (tun_udp.h), DNS queries to the adapter's DNS servers are answered by
// the dns outbound, pings to the adapter's prefix are answered here, and the
// rest is dropped.
#pragma once

#include <memory>

#include "engine/config/config.h"
#include "engine/tun/freed_memory.h"
#include "engine/tun/packet_port.h"
#include "engine/tun/tun_host.h"
#include "engine/tun/tun_tcp.h"
#include "engine/tun/tun_udp.h"

namespace orv::engine {

class TunInbound : public std::enable_shared_from_this<TunInbound> {
 public:
  // Starts reading on `ex`, which runs on one thread. The loops hold the
  // inbound until that thread's io_context stops and is destroyed.
  static Result<std::shared_ptr<TunInbound>> Start(const asio::any_io_executor& ex, const TunConfig& config,
                                                   std::unique_ptr<PacketPort> port, TunHost& host);
  // Stops reading and closes every flow; call on the worker thread or once
  // it has stopped.
  void Close();

 private:
  TunInbound(const TunConfig& config, std::unique_ptr<PacketPort> port, TunHost& host)
      : config_(config), port_(std::move(port)), host_(host) {}
  asio::awaitable<void> readLoop();
  asio::awaitable<void> sweepLoop();
  void handle(std::span<std::uint8_t> bytes, const PacketOffload& offload, TunTcp::Clock::time_point now);
  asio::awaitable<void> answerDns(std::vector<std::uint8_t> query);

  TunConfig config_;
  IpSet adapterPrefixes_;
  std::unique_ptr<PacketPort> port_;
  TunHost& host_;
  std::shared_ptr<TunTcp> tcp_;
  std::shared_ptr<TunUdp> udp_;
  std::vector<std::uint8_t> out_;  // an answer being written
  bool closed_ = false;
  std::unique_ptr<asio::steady_timer> sweepTimer_;
  FreedMemory freed_;  // fed at each sweep
};

}  // namespace orv::engine
