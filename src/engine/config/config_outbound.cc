// Outbounds: freedom, blackhole, vless and dns. Options that would change
// where or how traffic goes and that the engine does not implement are refused
// by name, never ignored.
#include <charconv>

#include "base/quote.h"
#include "engine/config/config_parts.h"

namespace orv::engine::detail {
namespace {

using jsonf::json;

Error unsupported(const std::string& path, std::string_view what) {
  return Error::New(path + ": " + std::string(what) + " is not supported");
}

std::optional<std::array<std::uint8_t, 16>> parseUuid(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  if (s.size() != 36) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    unsigned byte = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, byte, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(byte);
    i += 2;
  }
  return out;
}

Result<FreedomSettings> freedom(const json& s, const std::string& path) {
  FreedomSettings out;
  if (Error e = jsonf::OnlyMembers(s, {"domainStrategy", "redirect", "userLevel"}, path)) return e;
  auto strategy = jsonf::String(s, "domainStrategy", path, "AsIs");
  if (!strategy) return strategy.error();
  if (*strategy == "AsIs") out.domainStrategy = DomainStrategy::AsIs;
  else if (*strategy == "UseIP") out.domainStrategy = DomainStrategy::UseIP;
  else if (*strategy == "UseIPv4") out.domainStrategy = DomainStrategy::UseIPv4;
  else if (*strategy == "UseIPv6") out.domainStrategy = DomainStrategy::UseIPv6;
  else return Error::New(jsonf::Path(path, "domainStrategy") + ": unknown strategy " + GoQuote(*strategy));
  auto redirect = jsonf::String(s, "redirect", path);
  if (!redirect) return redirect.error();
  if (!redirect->empty()) {
    auto colon = redirect->rfind(':');
    unsigned port = 0;
    const char* b = redirect->data() + colon + 1;
    const char* e = redirect->data() + redirect->size();
    auto [p, ec] = colon == std::string::npos ? std::from_chars_result{b, std::errc::invalid_argument} : std::from_chars(b, e, port);
    if (ec != std::errc() || p != e || port == 0 || port > 65535 || colon == 0) {
      return Error::New(jsonf::Path(path, "redirect") + ": expected host:port");
    }
    out.redirectHost = redirect->substr(0, colon);
    if (out.redirectHost.size() > 2 && out.redirectHost.front() == '[') out.redirectHost = out.redirectHost.substr(1, out.redirectHost.size() - 2);
    out.redirectPort = static_cast<std::uint16_t>(port);
  }
  return out;
}

Result<BlackholeSettings> blackhole(const json& s, const std::string& path) {
  BlackholeSettings out;
  if (Error e = jsonf::OnlyMembers(s, {"response"}, path)) return e;
  if (const json* r = jsonf::Member(s, "response")) {
    if (Error e = jsonf::ExpectObject(*r, jsonf::Path(path, "response"))) return e;
    auto type = jsonf::String(*r, "type", jsonf::Path(path, "response"), "none");
    if (!type) return type.error();
    if (*type != "none" && *type != "http") return Error::New(jsonf::Path(path, "response.type") + ": unknown type " + GoQuote(*type));
    out.httpResponse = *type == "http";
  }
  return out;
}

Result<VlessSettings> vless(const json& s, const json& outbound, const std::string& path, const std::string& outPath) {
  VlessSettings out;
  if (Error e = OnlyNodeMembers(s, {"vnext"}, path)) return e;
  const std::string vp = jsonf::Path(path, "vnext");
  const json* vnext = jsonf::Member(s, "vnext");
  if (!vnext || !vnext->is_array() || vnext->empty()) return Error::New(vp + ": expected an array of at least one server");
  // Servers after the first are a choice we do not make: the first is used
  // (and the rest named in the log when the instance starts).
  out.unusedServers = vnext->size() - 1;
  const json& server = (*vnext)[0];
  const std::string sp = jsonf::Path(vp, 0);
  if (Error e = jsonf::ExpectObject(server, sp)) return e;
  if (Error e = OnlyNodeMembers(server, {"address", "port", "users"}, sp)) return e;
  auto address = jsonf::String(server, "address", sp);
  auto port = jsonf::Int(server, "port", sp, 0, 1, 65535);
  if (!address) return address.error();
  if (!port) return port.error();
  if (address->empty()) return Error::New(jsonf::Path(sp, "address") + ": missing");
  if (!jsonf::Member(server, "port")) return Error::New(jsonf::Path(sp, "port") + ": missing");
  out.address = *address;
  out.port = static_cast<std::uint16_t>(*port);
  const std::string up = jsonf::Path(sp, "users");
  const json* users = jsonf::Member(server, "users");
  if (!users || !users->is_array() || users->size() != 1) return Error::New(up + ": expected an array of exactly one user");
  const json& user = (*users)[0];
  const std::string u0 = jsonf::Path(up, 0);
  if (Error e = jsonf::ExpectObject(user, u0)) return e;
  if (Error e = OnlyNodeMembers(user, {"id", "encryption", "flow", "level", "email"}, u0)) return e;
  auto flow = jsonf::String(user, "flow", u0);
  if (!flow) return flow.error();
  if (!flow->empty()) return NodeRefusal(jsonf::Path(u0, "flow"), "流控", GoQuote(*flow));
  auto encryption = jsonf::String(user, "encryption", u0, "none");
  if (!encryption) return encryption.error();
  if (*encryption != "none") return NodeRefusal(jsonf::Path(u0, "encryption"), "加密方式", GoQuote(*encryption));
  auto id = jsonf::String(user, "id", u0);
  if (!id) return id.error();
  auto uuid = parseUuid(*id);
  if (!uuid) return Error::New(jsonf::Path(u0, "id") + ": not a UUID");
  out.id = *uuid;
  if (Error e = LoadStreamSettings(jsonf::Member(outbound, "streamSettings"), jsonf::Path(outPath, "streamSettings"), out)) {
    return e;
  }
  return out;
}

Result<DnsOutboundSettings> dnsOutbound(const json& s, const std::string& path) {
  DnsOutboundSettings out;
  if (Error e = jsonf::OnlyMembers(s, {"network", "address", "port"}, path)) return e;
  auto network = jsonf::String(s, "network", path);
  auto address = jsonf::String(s, "address", path);
  auto port = jsonf::Int(s, "port", path, 0, 0, 65535);
  if (!network) return network.error();
  if (!address) return address.error();
  if (!port) return port.error();
  if (!network->empty() && *network != "tcp" && *network != "udp") {
    return Error::New(jsonf::Path(path, "network") + ": expected \"tcp\" or \"udp\"");
  }
  if (!address->empty() && !IpAddress::Parse(*address)) return Error::New(jsonf::Path(path, "address") + ": not an IP address");
  out.network = *network;
  out.address = *address;
  out.port = static_cast<std::uint16_t>(*port);
  return out;
}

}  // namespace

Result<OutboundConfig> LoadOutbound(const json& o, const std::string& path) {
  if (Error e = jsonf::ExpectObject(o, path)) return e;
  OutboundConfig out;
  auto tag = jsonf::String(o, "tag", path);
  auto protocol = jsonf::String(o, "protocol", path);
  if (!tag) return tag.error();
  if (!protocol) return protocol.error();
  out.tag = *tag;
  out.protocol = *protocol;
  // A node's outbound comes from the backend as written for other engines:
  // what it carries beyond our vocabulary is refused in the user's words.
  Error unknown = out.protocol == "vless"
                      ? OnlyNodeMembers(o, {"tag", "protocol", "settings", "streamSettings", "mux"}, path)
                      : jsonf::OnlyMembers(o, {"tag", "protocol", "settings", "streamSettings", "mux"}, path);
  if (unknown) return unknown;
  if (const json* mux = jsonf::Member(o, "mux")) {
    if (Error e = jsonf::ExpectObject(*mux, jsonf::Path(path, "mux"))) return e;
    auto enabled = jsonf::Bool(*mux, "enabled", jsonf::Path(path, "mux"), false);
    if (!enabled) return enabled.error();
    if (*enabled) return NodeRefusal(jsonf::Path(path, "mux.enabled"), "多路复用", "true");
  }
  static const json empty = json::object();
  const json* settings = jsonf::Member(o, "settings");
  const std::string sp = jsonf::Path(path, "settings");
  if (settings) {
    if (Error e = jsonf::ExpectObject(*settings, sp)) return e;
  } else {
    settings = &empty;
  }
  if (out.protocol != "vless" && jsonf::Member(o, "streamSettings")) {
    return unsupported(jsonf::Path(path, "streamSettings"), "\"streamSettings\" on a " + out.protocol + " outbound");
  }
  if (out.protocol == "freedom") {
    auto v = freedom(*settings, sp);
    if (!v) return v.error();
    out.settings = *v;
  } else if (out.protocol == "blackhole") {
    auto v = blackhole(*settings, sp);
    if (!v) return v.error();
    out.settings = *v;
  } else if (out.protocol == "vless") {
    auto v = vless(*settings, o, sp, path);
    if (!v) return v.error();
    out.settings = *v;
  } else if (out.protocol == "dns") {
    auto v = dnsOutbound(*settings, sp);
    if (!v) return v.error();
    out.settings = *v;
  } else {
    return Error::New(path + ": unknown outbound protocol " + GoQuote(out.protocol));
  }
  return out;
}

}  // namespace orv::engine::detail
