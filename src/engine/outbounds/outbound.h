// An outbound opens a stream to a destination its own way (directly, refusing,
// through a VLESS server, answering DNS itself). A "udp:" destination gets a
// datagram stream (datagram_stream.h). Outbounds are built when an instance
// is created and used from its worker thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/config/destination.h"
#include "engine/config/engine_log.h"
#include "engine/dns/resolver.h"
#include "engine/transport/stream.h"

namespace orv::engine {

// Opens a stream through the instance's routing (for the dns outbound's own
// queries to its servers).
using RoutedDial = std::function<asio::awaitable<Result<StreamPtr>>(const Destination&)>;

class NamedLists;

struct OutboundEnv {
  const Resolver* resolver = nullptr;
  EngineLog* log = nullptr;
  const DnsConfig* dns = nullptr;  // the document's "dns", or null
  RoutedDial routed;
  NamedLists* lists = nullptr;  // the instance's named lists (outlive every outbound)
  Context loading;              // ends a slow build (list reading) early; the caller checks it
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual asio::awaitable<Result<StreamPtr>> Dial(const Destination& dest) = 0;
};

Result<std::unique_ptr<Outbound>> MakeOutbound(const OutboundConfig& config, OutboundEnv env);

std::unique_ptr<Outbound> MakeFreedom(const FreedomSettings& s, OutboundEnv env);
std::unique_ptr<Outbound> MakeBlackhole(const std::string& tag);
std::unique_ptr<Outbound> MakeDnsOutbound(const DnsOutboundSettings& s, OutboundEnv env);
Result<std::unique_ptr<Outbound>> MakeVless(const VlessSettings& s, OutboundEnv env);

}  // namespace orv::engine
