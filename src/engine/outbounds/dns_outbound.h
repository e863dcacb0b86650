// dns: answers DNS queries by forwarding them to the document's DNS servers
// (or the outbound's own "address"): over UDP, again over TCP when the answer
// came back truncated, each server in turn until one answers in time. The
// query strategy's unwanted family (AAAA for "UseIPv4", A for "UseIPv6") is
// answered here with an empty reply. Queries to the servers are routed like
// any other traffic, so they may go through the proxy.
//
// The datapath calls Exchange for each query. Dial also serves "udp:" (one
// query per datagram) and "tcp:" (DNS-over-TCP framing) destinations, so
// traffic routed here by port works without knowing about DNS.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "engine/outbounds/outbound.h"
#include "engine/routing/router.h"

namespace orv::engine {

class DnsOutbound : public Outbound {
 public:
  // Each server's answer must come within this; the whole exchange within
  // kExchangeTime.
  static constexpr std::chrono::seconds kServerTime{2};
  static constexpr std::chrono::seconds kExchangeTime{5};

  DnsOutbound(const DnsOutboundSettings& s, OutboundEnv env);

  // The answer to one query (the bytes of a DNS message, no length prefix).
  asio::awaitable<Result<std::string>> Exchange(std::string query);

  asio::awaitable<Result<StreamPtr>> Dial(const Destination& dest) override;

 private:
  struct Server {
    Destination udp;
    Destination tcp;
    DomainMatcher domains;  // names this server is asked first for
  };
  asio::awaitable<Result<std::string>> ask(const Server& server, const std::string& query, std::uint16_t id);
  asio::awaitable<Result<std::string>> askUdp(const Destination& to, const std::string& query, std::uint16_t id);
  asio::awaitable<Result<std::string>> askTcp(const Destination& to, const std::string& query, std::uint16_t id);

  OutboundEnv env_;
  std::vector<Server> servers_;
  bool tcpOnly_ = false;
  std::uint16_t filteredType_ = 0;  // 0: none
};

// The stream Dial hands out: queries written to it are answered through
// `outbound`, answers read back in the order they arrive. `framed`: each
// message has a 2-byte length in front (DNS over TCP); otherwise each Write
// is one query and each ReadSome yields one answer.
StreamPtr MakeDnsSession(DnsOutbound& outbound, bool framed, asio::any_io_executor executor);

}  // namespace orv::engine
