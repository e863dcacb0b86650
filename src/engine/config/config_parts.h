// The loaders of the document's sections (one file each); LoadConfig in
// config_load.cc runs them in order.
#pragma once

#include "base/context.h"
#include "engine/config/config.h"
#include "engine/config/json_fields.h"
#include "engine/matching/domain_regexp.h"

namespace orv::engine::detail {

Result<TunConfig> LoadTunInbound(const jsonf::json& inbound, const std::string& path);
Result<OutboundConfig> LoadOutbound(const jsonf::json& outbound, const std::string& path);
// `budget`: the document's, shared by its "dns" and "routing" sections.
Result<RoutingConfig> LoadRouting(const Context& ctx, const jsonf::json& routing,
                                  const std::vector<OutboundConfig>& outbounds, RegexpBudget& budget);
Result<DnsConfig> LoadDns(const Context& ctx, const jsonf::json& dns, RegexpBudget& budget);

// A VLESS node's "streamSettings" into `out` (transport, TLS).
Error LoadStreamSettings(const jsonf::json* streamSettings, const std::string& path, VlessSettings& out);
// The refusal of a node member whose value we do not speak, in the words shown
// after "连接失败：": what it is, its value, where it stands.
Error NodeRefusal(const std::string& path, std::string_view what, const std::string& value);
// OnlyMembers for a node's sections, refusing in the same words.
Error OnlyNodeMembers(const jsonf::json& obj, std::initializer_list<std::string_view> allowed, const std::string& path);

// "53", 443, "1000-2000,8080": port ranges.
Result<std::vector<PortRange>> ParsePorts(const jsonf::json& v, const std::string& path);

}  // namespace orv::engine::detail
