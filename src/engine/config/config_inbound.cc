// The tun inbound: the adapter's name, MTU, addresses and routes.
#include <algorithm>

#include "base/quote.h"
#include "engine/config/config_parts.h"
#include "engine/netstack/tcp_nat.h"

namespace orv::engine::detail {
namespace {

using jsonf::json;

// Linux's interface name limit (IFNAMSIZ, with its terminating zero), applied on
// every system so that a document means the same everywhere.
constexpr std::size_t kMaxAdapterNameBytes = 16;

Result<std::vector<IpPrefix>> prefixes(const json& obj, std::string_view key, const std::string& path) {
  auto list = jsonf::StringList(obj, key, path);
  if (!list) return list.error();
  std::vector<IpPrefix> out;
  for (const auto& text : *list) {
    auto p = IpPrefix::Parse(text);
    if (!p) return Error::New(jsonf::Path(path, key) + ": " + GoQuote(text) + " is not an address or CIDR prefix");
    out.push_back(*p);
  }
  return out;
}

Result<SniffingConfig> sniffing(const json& v, const std::string& path) {
  SniffingConfig out;
  if (Error e = jsonf::ExpectObject(v, path)) return e;
  if (Error e = jsonf::OnlyMembers(v, {"enabled", "destOverride", "routeOnly"}, path)) return e;
  auto enabled = jsonf::Bool(v, "enabled", path, false);
  if (!enabled) return enabled.error();
  auto routeOnly = jsonf::Bool(v, "routeOnly", path, false);
  if (!routeOnly) return routeOnly.error();
  auto over = jsonf::StringList(v, "destOverride", path);
  if (!over) return over.error();
  for (const auto& p : *over) {
    // Names come from the traffic itself; there is no fake DNS to read them from.
    if (p != "http" && p != "tls" && p != "quic") {
      return Error::New(jsonf::Path(path, "destOverride") + ": unknown protocol " + GoQuote(p));
    }
  }
  out.enabled = *enabled;
  out.routeOnly = *routeOnly;
  out.destOverride = std::move(*over);
  return out;
}

}  // namespace

Result<TunConfig> LoadTunInbound(const json& in, const std::string& path) {
  if (Error e = jsonf::ExpectObject(in, path)) return e;
  if (Error e = jsonf::OnlyMembers(in, {"tag", "port", "protocol", "settings", "sniffing", "listen"}, path)) return e;
  auto protocol = jsonf::String(in, "protocol", path);
  if (!protocol) return protocol.error();
  if (*protocol != "tun") return Error::New(path + ": inbound protocol " + GoQuote(*protocol) + " is not supported");
  // A tun inbound takes packets from the adapter and listens nowhere.
  auto port = jsonf::Int(in, "port", path, 0, 0, 65535);
  if (!port) return port.error();
  if (*port != 0 || jsonf::Member(in, "listen")) return Error::New(path + ": a tun inbound listens on no port");
  TunConfig out;
  auto tag = jsonf::String(in, "tag", path);
  if (!tag) return tag.error();
  out.tag = *tag;
  if (const json* sn = jsonf::Member(in, "sniffing")) {
    auto v = sniffing(*sn, jsonf::Path(path, "sniffing"));
    if (!v) return v.error();
    out.sniffing = std::move(*v);
  }
  const std::string sp = jsonf::Path(path, "settings");
  const json* settings = jsonf::Member(in, "settings");
  if (!settings) return Error::New(sp + ": missing");
  if (Error e = jsonf::ExpectObject(*settings, sp)) return e;
  if (Error e = jsonf::OnlyMembers(*settings, {"name", "mtu", "gateway", "dns", "autoSystemRoutingTable", "autoSystemWfpBlockLeak"}, sp)) {
    return e;
  }
  auto name = jsonf::String(*settings, "name", sp, out.name);
  if (!name) return name.error();
  bool nameOk = !name->empty() && name->size() < kMaxAdapterNameBytes &&
                std::all_of(name->begin(), name->end(), [](unsigned char c) { return c > ' ' && c < 0x7f && c != '/' && c != ':'; });
  if (!nameOk) return Error::New(jsonf::Path(sp, "name") + ": " + GoQuote(*name) + " is not a usable adapter name");
  out.name = *name;
  // 576 is the smallest datagram every IPv4 host must accept.
  auto mtu = jsonf::Int(*settings, "mtu", sp, out.mtu, 576, 65535);
  if (!mtu) return mtu.error();
  out.mtu = static_cast<int>(*mtu);
  auto gateway = prefixes(*settings, "gateway", sp);
  if (!gateway) return gateway.error();
  out.gateway = gateway->empty() ? std::vector<IpPrefix>{*IpPrefix::Parse("172.19.0.1/30")} : *gateway;
  for (const auto& g : out.gateway) {
    // Connections entering the adapter are ended on its address and come
    // from a second address of its prefix.
    if (!netstack::NatPeerAddress(g.address, g.bits)) {
      return Error::New(jsonf::Path(sp, "gateway") + ": " + GoQuote(g.ToString()) +
                        " leaves no second address in its prefix (use a /30 or wider, /126 for IPv6)");
    }
    if (g.address.v6 && out.mtu < 1280) {
      return Error::New(jsonf::Path(sp, "mtu") + ": " + std::to_string(out.mtu) +
                        " is below 1280, the least IPv6 allows, and the gateway has an IPv6 address");
    }
  }
  auto dns = jsonf::StringList(*settings, "dns", sp);
  if (!dns) return dns.error();
  for (const auto& text : *dns) {
    auto a = IpAddress::Parse(text);
    if (!a) return Error::New(jsonf::Path(sp, "dns") + ": " + GoQuote(text) + " is not an IP address");
    out.dns.push_back(*a);
  }
  // true routes everything through the adapter; a list routes those prefixes.
  if (const json* routes = jsonf::Member(*settings, "autoSystemRoutingTable")) {
    if (routes->is_boolean()) {
      if (routes->get<bool>()) out.routes = {*IpPrefix::Parse("0.0.0.0/0"), *IpPrefix::Parse("::/0")};
    } else {
      auto v = prefixes(*settings, "autoSystemRoutingTable", sp);
      if (!v) return v.error();
      out.routes = std::move(*v);
    }
  }
  auto block = jsonf::Bool(*settings, "autoSystemWfpBlockLeak", sp, false);
  if (!block) return block.error();
  out.blockLeak = *block;
  return out;
}

}  // namespace orv::engine::detail
