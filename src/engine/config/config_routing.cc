// "routing" and "dns": rule syntax and references are checked here; named
// lists (geoip:, geosite:) are read by the router when an instance is created.
#include <charconv>
#include <unordered_set>

#include "base/quote.h"
#include "engine/config/config_parts.h"
#include "engine/matching/domain_regexp.h"
#include "engine/matching/geodata.h"

namespace orv::engine::detail {
namespace {

using jsonf::json;

Error checkDomainEntry(const std::string& entry, const std::string& path, RegexpBudget& budget) {
  auto bad = [&](std::string_view why) { return Error::New(path + ": " + GoQuote(entry) + " " + std::string(why)); };
  if (entry.empty()) return bad("is empty");
  auto colon = entry.find(':');
  if (colon == std::string::npos) return {};
  std::string kind = entry.substr(0, colon);
  std::string value = entry.substr(colon + 1);
  if (kind != "domain" && kind != "full" && kind != "keyword" && kind != "regexp" && kind != "geosite") {
    return bad("has an unknown prefix");
  }
  if (value.empty()) return bad("names nothing");
  if (kind == "regexp") {
    auto re = DomainRegexp::Compile(value);
    if (!re) return bad(re.error().message());
    if (Error e = budget.Spend(*re)) return bad(e.message());
  }
  if (kind == "geosite" && !ValidListName(ListKind::GeoSite, value)) return bad("is not a usable list name");
  return {};
}

Error checkIpEntry(const std::string& entry, const std::string& path) {
  if (entry.rfind("geoip:", 0) == 0) {
    std::string name = entry.substr(6);
    if (!ValidListName(ListKind::GeoIp, name)) {
      return Error::New(path + ": " + GoQuote(entry) + " is not a usable list name");
    }
    return {};
  }
  if (!IpPrefix::Parse(entry)) return Error::New(path + ": " + GoQuote(entry) + " is not an address, CIDR prefix or geoip: list");
  return {};
}

Result<RoutingRule> loadRule(const Context& ctx, const json& r, const std::string& path,
                             const std::unordered_set<std::string>& tags, RegexpBudget& budget) {
  if (Error e = jsonf::ExpectObject(r, path)) return e;
  if (Error e = jsonf::OnlyMembers(r, {"type", "outboundTag", "domain", "domains", "ip", "port", "network", "source",
                                      "sourcePort", "inboundTag", "protocol"},
                                   path)) {
    return e;
  }
  RoutingRule out;
  auto type = jsonf::String(r, "type", path, "field");
  if (!type) return type.error();
  if (*type != "field") return Error::New(jsonf::Path(path, "type") + ": unknown rule type " + GoQuote(*type));
  auto tag = jsonf::String(r, "outboundTag", path);
  if (!tag) return tag.error();
  if (tag->empty()) return Error::New(jsonf::Path(path, "outboundTag") + ": missing");
  if (tags.count(*tag) == 0) return Error::New(jsonf::Path(path, "outboundTag") + ": no outbound is tagged " + GoQuote(*tag));
  out.outboundTag = *tag;
  for (const char* key : {"domain", "domains"}) {
    auto list = jsonf::StringList(r, key, path);
    if (!list) return list.error();
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (Error e = ctx.Err()) return e;  // each pattern is compiled: a long list takes a while
      if (Error e = checkDomainEntry((*list)[i], jsonf::Path(jsonf::Path(path, key), i), budget)) return e;
      out.domain.push_back((*list)[i]);
    }
  }
  for (auto [key, target] : {std::pair{"ip", &out.ip}, std::pair{"source", &out.source}}) {
    auto list = jsonf::StringList(r, key, path);
    if (!list) return list.error();
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (Error e = checkIpEntry((*list)[i], jsonf::Path(jsonf::Path(path, key), i))) return e;
    }
    *target = std::move(*list);
  }
  for (auto [key, target] : {std::pair{"port", &out.port}, std::pair{"sourcePort", &out.sourcePort}}) {
    if (const json* v = jsonf::Member(r, key)) {
      auto ports = ParsePorts(*v, jsonf::Path(path, key));
      if (!ports) return ports.error();
      *target = std::move(*ports);
    }
  }
  auto networks = jsonf::StringList(r, "network", path);
  if (!networks) return networks.error();
  for (const auto& item : *networks) {
    std::string_view rest = item;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view n = rest.substr(0, comma);
      while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
      while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
      if (n == "tcp") out.network |= kNetTcp;
      else if (n == "udp") out.network |= kNetUdp;
      else return Error::New(jsonf::Path(path, "network") + ": unknown network " + GoQuote(n));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  auto inboundTag = jsonf::StringList(r, "inboundTag", path);
  auto protocol = jsonf::StringList(r, "protocol", path);
  if (!inboundTag) return inboundTag.error();
  if (!protocol) return protocol.error();
  out.inboundTag = std::move(*inboundTag);
  out.protocol = std::move(*protocol);
  if (out.domain.empty() && out.ip.empty() && out.port.empty() && out.network == 0 && out.source.empty() &&
      out.sourcePort.empty() && out.inboundTag.empty() && out.protocol.empty()) {
    return Error::New(path + ": the rule has no condition");
  }
  return out;
}

}  // namespace

Result<std::vector<PortRange>> ParsePorts(const json& v, const std::string& path) {
  std::vector<PortRange> out;
  auto bad = [&] { return Error::New(path + ": expected a port, a range \"from-to\" or a comma-separated list"); };
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 65535) return bad();
    out.push_back({static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n)});
    return out;
  }
  if (!v.is_string()) return bad();
  std::string text = v.get<std::string>();
  std::string_view rest = text;
  auto number = [](std::string_view s, std::uint16_t& value) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    unsigned n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || n > 65535) return false;
    value = static_cast<std::uint16_t>(n);
    return true;
  };
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    auto dash = item.find('-');
    PortRange range;
    if (!number(item.substr(0, dash), range.from)) return bad();
    range.to = range.from;
    if (dash != std::string_view::npos && !number(item.substr(dash + 1), range.to)) return bad();
    if (range.to < range.from) return bad();
    out.push_back(range);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Result<RoutingConfig> LoadRouting(const Context& ctx, const json& routing, const std::vector<OutboundConfig>& outbounds,
                                  RegexpBudget& budget) {
  RoutingConfig out;
  if (Error e = jsonf::ExpectObject(routing, "routing")) return e;
  if (Error e = jsonf::OnlyMembers(routing, {"domainStrategy", "domainMatcher", "rules", "balancers"}, "routing")) return e;
  if (const json* b = jsonf::Member(routing, "balancers"); b && !(b->is_array() && b->empty())) {
    return Error::New("routing.balancers: balancers are not supported");
  }
  auto strategy = jsonf::String(routing, "domainStrategy", "routing", "AsIs");
  if (!strategy) return strategy.error();
  if (*strategy == "AsIs") out.domainStrategy = RoutingStrategy::AsIs;
  else if (*strategy == "IPIfNonMatch") out.domainStrategy = RoutingStrategy::IPIfNonMatch;
  else if (*strategy == "IPOnDemand") out.domainStrategy = RoutingStrategy::IPOnDemand;
  else return Error::New("routing.domainStrategy: unknown strategy " + GoQuote(*strategy));
  auto matcher = jsonf::String(routing, "domainMatcher", "routing");  // any matcher gives the same answers
  if (!matcher) return matcher.error();
  if (const json* rules = jsonf::Member(routing, "rules")) {
    if (!rules->is_array()) return jsonf::TypeError("routing.rules", "an array");
    std::unordered_set<std::string> tags;
    for (const auto& o : outbounds) tags.insert(o.tag);
    for (std::size_t i = 0; i < rules->size(); ++i) {
      if (Error e = ctx.Err()) return e;
      auto rule = loadRule(ctx, (*rules)[i], jsonf::Path("routing.rules", i), tags, budget);
      if (!rule) return rule.error();
      out.rules.push_back(std::move(*rule));
    }
  }
  return out;
}

namespace {

// Queries go to servers by address over UDP and TCP. "localhost" (the
// system's resolver) would send them back into the tunnel once it is up, and
// a name would need a lookup of its own; DNS over HTTPS or QUIC is not
// implemented. All of these are refused rather than silently skipped.
Error checkServerAddress(const std::string& address, const std::string& path) {
  if (IpAddress::Parse(address)) return {};
  if (address == "localhost") return Error::New(path + ": \"localhost\" (the system resolver) is not supported; name a server's IP address");
  auto scheme = address.find("://");
  if (scheme != std::string::npos) {
    return Error::New(path + ": " + GoQuote(address.substr(0, scheme)) + " servers are not supported; name a server's IP address");
  }
  return Error::New(path + ": " + GoQuote(address) + " is not an IP address");
}

}  // namespace

Result<DnsConfig> LoadDns(const Context& ctx, const json& dns, RegexpBudget& budget) {
  DnsConfig out;
  if (Error e = jsonf::ExpectObject(dns, "dns")) return e;
  if (Error e = jsonf::OnlyMembers(dns, {"servers", "hosts", "queryStrategy", "tag", "disableCache", "disableFallback", "clientIp"}, "dns")) {
    return e;
  }
  auto strategy = jsonf::String(dns, "queryStrategy", "dns", "UseIP");
  if (!strategy) return strategy.error();
  if (*strategy == "UseIP") out.queryStrategy = QueryStrategy::UseIP;
  else if (*strategy == "UseIPv4") out.queryStrategy = QueryStrategy::UseIPv4;
  else if (*strategy == "UseIPv6") out.queryStrategy = QueryStrategy::UseIPv6;
  else return Error::New("dns.queryStrategy: unknown strategy " + GoQuote(*strategy));
  auto tag = jsonf::String(dns, "tag", "dns");
  auto disableCache = jsonf::Bool(dns, "disableCache", "dns", false);
  if (!tag) return tag.error();
  if (!disableCache) return disableCache.error();
  out.tag = *tag;
  out.disableCache = *disableCache;
  if (const json* servers = jsonf::Member(dns, "servers")) {
    if (!servers->is_array()) return jsonf::TypeError("dns.servers", "an array");
    for (std::size_t i = 0; i < servers->size(); ++i) {
      const json& s = (*servers)[i];
      const std::string sp = jsonf::Path("dns.servers", i);
      DnsServerConfig server;
      if (s.is_string()) {
        server.address = s.get<std::string>();
      } else {
        if (Error e = jsonf::ExpectObject(s, sp)) return e;
        if (Error e = jsonf::OnlyMembers(s, {"address", "port", "domains", "expectIPs", "skipFallback"}, sp)) return e;
        auto address = jsonf::String(s, "address", sp);
        auto port = jsonf::Int(s, "port", sp, 53, 1, 65535);
        auto domains = jsonf::StringList(s, "domains", sp);
        if (!address) return address.error();
        if (!port) return port.error();
        if (!domains) return domains.error();
        for (std::size_t d = 0; d < domains->size(); ++d) {
          if (Error e = ctx.Err()) return e;
          if (Error e = checkDomainEntry((*domains)[d], jsonf::Path(jsonf::Path(sp, "domains"), d), budget)) return e;
        }
        server.address = *address;
        server.port = static_cast<std::uint16_t>(*port);
        server.domains = std::move(*domains);
      }
      if (server.address.empty()) return Error::New(sp + ": missing address");
      if (Error e = checkServerAddress(server.address, s.is_string() ? sp : jsonf::Path(sp, "address"))) return e;
      out.servers.push_back(std::move(server));
    }
  }
  if (const json* hosts = jsonf::Member(dns, "hosts")) {
    if (Error e = jsonf::ExpectObject(*hosts, "dns.hosts")) return e;
    for (auto it = hosts->begin(); it != hosts->end(); ++it) {
      auto values = jsonf::StringList(*hosts, it.key(), "dns.hosts");
      if (!values) return values.error();
      std::string name = it.key();
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.hosts[name] = std::move(*values);
    }
  }
  return out;
}

}  // namespace orv::engine::detail
