// An outbound opens a stream to a destination its own way (directly, refusing,
// through a VLESS server). Outbounds are built when an instance is created and
// used from its worker thread only.
#pragma once

#include <memory>

#include "base/error.h"
#include "engine/config.h"
#include "engine/destination.h"
#include "engine/engine_log.h"
#include "engine/resolver.h"
#include "engine/stream.h"

namespace orv::engine {

struct OutboundEnv {
  const Resolver* resolver = nullptr;
  EngineLog* log = nullptr;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual asio::awaitable<Result<StreamPtr>> Dial(const Destination& dest) = 0;
};

Result<std::unique_ptr<Outbound>> MakeOutbound(const OutboundConfig& config, OutboundEnv env);

std::unique_ptr<Outbound> MakeFreedom(const FreedomSettings& s, OutboundEnv env);
std::unique_ptr<Outbound> MakeBlackhole(const std::string& tag);
std::unique_ptr<Outbound> MakeDnsOutbound(const std::string& tag);
Result<std::unique_ptr<Outbound>> MakeVless(const VlessSettings& s, OutboundEnv env);

}  // namespace orv::engine
