// dns: answers DNS queries by forwarding them to the document's DNS servers
// (or the outbound's own "address"): over UDP, again over TCP when the answer
// came back truncated, each server in turn until one answers in time. The
// query strategy's unwanted family (AAAA for "UseIPv4", A for "UseIPv6") is
// answered here with an empty reply. Queries to the servers are routed like
// any other traffic, so they may go through the proxy.
//
// The datapath calls Answer for each query, naming who asked: queries in
// flight are bounded per source and in all (dns/query_gate.h), and what the
// bounds refuse is answered SERVFAIL at once. Dial also serves "udp:" (one
// query per datagram) and "tcp:" (DNS-over-TCP framing) destinations, so
// traffic routed here by port works without knowing about DNS.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "engine/dns/query_gate.h"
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
  // The same for a query from the datapath, asked by `source` (a
  // dns::SourceKey, or a key of the caller's starting otherwise): a query
  // the bounds refuse or end, or one no server answered, is answered
  // SERVFAIL here. An error only for what is not a DNS query.
  asio::awaitable<Result<std::string>> Answer(std::string query, std::string source);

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
  dns::QueryGate gate_;             // on the instance's thread, as every call here
};

// The stream Dial hands out: queries written to it are answered through
// `outbound`, answers read back in the order they arrive. `framed`: each
// message has a 2-byte length in front (DNS over TCP); otherwise each Write
// is one query and each ReadSome yields one answer.
StreamPtr MakeDnsSession(DnsOutbound& outbound, bool framed, asio::any_io_executor executor);

}  // namespace orv::engine
