// What the tun inbound asks of the instance it runs in. Every call is made on
// the instance's worker thread.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "engine/config/destination.h"
#include "engine/config/engine_log.h"
#include "engine/transport/relay.h"
#include "engine/transport/stream.h"

namespace orv::engine {

// Where a flow entering the adapter came from, and what its first bytes said.
struct FlowOrigin {
  IpAddress source;
  std::uint16_t sourcePort = 0;
  std::string protocol;  // "http", "tls", "quic"; empty when nothing was sniffed
  std::string name;      // the server name sniffed, lower case; empty when none
};

class TunHost {
 public:
  virtual ~TunHost() = default;
  // Opens `dest` (the address the app chose) through the outbound that
  // routing picks for the tun inbound, counted under the inbound's and that
  // outbound's counters. A sniffed name is routed by, and (unless the
  // sniffing settings say "routeOnly") sent to a proxy outbound instead of
  // the address, so the node resolves it; a direct outbound keeps the
  // address the app already resolved.
  virtual asio::awaitable<Result<StreamPtr>> Open(const Destination& dest, const FlowOrigin& origin) = 0;
  // Whether the document has a dns outbound to answer hijacked queries.
  virtual bool AnswersDns() const = 0;
  // Answers one DNS message (no length prefix) asked by `origin` through the
  // dns outbound, within its bounds per source and in all: what they refuse,
  // and what no server answered, is answered SERVFAIL at once. An error only
  // for what is not a DNS query.
  virtual asio::awaitable<Result<std::string>> ExchangeDns(std::string query, const FlowOrigin& origin) = 0;
  virtual const RelayLimits& Limits() const = 0;
  // How long opening an outbound connection may take.
  virtual std::chrono::seconds HandshakeTime() const = 0;
  virtual EngineLog& Log() = 0;
};

// Whether the dns outbound answers what is sent to `address`:`port`: port 53
// of one of the adapter's DNS servers, when the document has a dns outbound.
bool AnsweredAsDns(const TunHost& host, std::span<const IpAddress> dnsServers, const IpAddress& address,
                   std::uint16_t port);

// The destination an adapter's packet was meant for.
Destination DestinationOf(Network network, const IpAddress& address, std::uint16_t port);

}  // namespace orv::engine
