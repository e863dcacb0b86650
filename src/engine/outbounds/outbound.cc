#include "engine/outbounds/outbound.h"

namespace orv::engine {

Result<std::unique_ptr<Outbound>> MakeOutbound(const OutboundConfig& config, OutboundEnv env) {
  if (auto* s = std::get_if<FreedomSettings>(&config.settings)) return MakeFreedom(*s, env);
  if (std::holds_alternative<BlackholeSettings>(config.settings)) return MakeBlackhole(config.tag);
  if (auto* s = std::get_if<DnsOutboundSettings>(&config.settings)) return MakeDnsOutbound(*s, env);
  return MakeVless(std::get<VlessSettings>(config.settings), env);
}

}  // namespace orv::engine
