#include "engine/router.h"

#include <algorithm>
#include <unordered_map>

#include "base/quote.h"
#include "engine/geodata.h"

namespace orv::engine {
namespace {

bool inPorts(const std::vector<PortRange>& ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [port](const PortRange& r) { return port >= r.from && port <= r.to; });
}

}  // namespace

Error DomainMatcher::Add(const std::string& entry) {
  auto colon = entry.find(':');
  std::string kind = colon == std::string::npos ? "keyword" : entry.substr(0, colon);
  std::string value = colon == std::string::npos ? entry : entry.substr(colon + 1);
  if (kind != "regexp") std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kind == "full") {
    full_.insert(value);
  } else if (kind == "domain") {
    suffix_.insert(value);
  } else if (kind == "regexp") {
    auto re = DomainRegexp::Compile(value);
    if (!re) return re.error();
    regex_.push_back(std::move(*re));
  } else {
    keyword_.push_back(value);
  }
  return {};
}

void DomainMatcher::AddList(std::shared_ptr<const DomainMatcher> list) {
  if (!list->Empty()) lists_.push_back(std::move(list));
}

bool DomainMatcher::Empty() const {
  return full_.empty() && suffix_.empty() && keyword_.empty() && regex_.empty() && lists_.empty();
}

bool DomainMatcher::Match(const std::string& host) const {
  if (full_.count(host) != 0) return true;
  if (!suffix_.empty()) {
    for (std::size_t pos = 0; pos != std::string::npos;) {
      if (suffix_.count(host.substr(pos)) != 0) return true;
      pos = host.find('.', pos);
      if (pos != std::string::npos) ++pos;
    }
  }
  for (const auto& k : keyword_) {
    if (host.find(k) != std::string::npos) return true;
  }
  for (const auto& re : regex_) {
    if (re.Search(host)) return true;
  }
  for (const auto& l : lists_) {
    if (l->Match(host)) return true;
  }
  return false;
}

namespace {

// The cached list `label`, else one built by `fill` from `load`'s entries; a
// list that cannot be read is cached empty and reported once.
template <class List, class Load, class Fill>
Result<std::shared_ptr<const List>> readOnce(std::map<std::string, std::shared_ptr<const List>>& cache,
                                             const Context& ctx, const std::string& label, std::string_view where,
                                             EngineLog& log, Load load, Fill fill) {
  if (auto it = cache.find(label); it != cache.end()) return it->second;
  auto list = std::make_shared<List>();
  auto entries = load();
  if (Error e = ctx.Err()) return e;
  if (!entries) {
    log.Warning(std::string(where) + ": " + entries.error().message() + "; " + GoQuote(label) + " matches nothing");
  } else if (Error e = fill(*list, *entries)) {
    return e;
  }
  cache.emplace(label, list);
  return std::shared_ptr<const List>(std::move(list));
}

}  // namespace

Result<std::shared_ptr<const DomainMatcher>> NamedLists::Site(const Context& ctx, const std::string& name,
                                                              std::string_view where) {
  const std::string label = "geosite:" + name;
  return readOnce(
      sites_, ctx, label, where, log_, [&] { return LoadGeoSite(ctx, assetDir_, name); },
      [&](DomainMatcher& m, const std::vector<std::string>& entries) -> Error {
        for (const auto& e : entries) {
          if (Error end = ctx.Err()) return end;
          if (e.rfind("geosite:", 0) == 0) continue;  // lists do not nest
          if (m.Add(e)) {
            log_.Warning(std::string(where) + ": bad regular expression " + GoQuote(e) + " in " + GoQuote(label) +
                         " skipped");
          }
        }
        return {};
      });
}

Result<std::shared_ptr<const IpSet>> NamedLists::Ip(const Context& ctx, const std::string& name,
                                                    std::string_view where) {
  return readOnce(
      ips_, ctx, "geoip:" + name, where, log_, [&] { return LoadGeoIp(ctx, assetDir_, name); },
      [](IpSet& set, const std::vector<IpPrefix>& prefixes) -> Error {
        for (const auto& p : prefixes) set.Add(p);
        set.Seal();
        return {};
      });
}

Error AddDomainEntry(const Context& ctx, DomainMatcher& m, const std::string& entry, NamedLists& lists,
                     std::string_view where) {
  if (entry.rfind("geosite:", 0) != 0) return m.Add(entry);  // the document's own: checked at load
  auto list = lists.Site(ctx, entry.substr(8), where);
  if (!list) return list.error();
  m.AddList(std::move(*list));
  return {};
}

Result<std::unique_ptr<Router>> Router::Build(const Context& ctx, const RoutingConfig& cfg,
                                              const std::vector<OutboundConfig>& outbounds, NamedLists& lists) {
  auto router = std::make_unique<Router>();
  std::unordered_map<std::string, std::size_t> byTag;
  for (std::size_t i = outbounds.size(); i-- > 0;) byTag[outbounds[i].tag] = i;  // the first of a tag wins
  bool anyIpRule = false;
  for (const auto& rc : cfg.rules) {
    if (Error e = ctx.Err()) return e;
    Rule r;
    if (auto it = byTag.find(rc.outboundTag); it != byTag.end()) r.outbound = it->second;
    r.hasDomain = !rc.domain.empty();
    for (const auto& entry : rc.domain) {
      if (Error e = AddDomainEntry(ctx, r.domain, entry, lists, "routing")) return e;
    }
    r.hasIp = !rc.ip.empty();
    anyIpRule = anyIpRule || r.hasIp;
    for (const auto& entry : rc.ip) {
      if (entry.rfind("geoip:", 0) == 0) {
        auto list = lists.Ip(ctx, entry.substr(6), "routing");
        if (!list) return list.error();
        if (!(*list)->Empty()) r.ipLists.push_back(std::move(*list));
      } else {
        r.ip.Add(*IpPrefix::Parse(entry));
      }
    }
    r.ip.Seal();
    r.port = rc.port;
    r.network = rc.network;
    r.hasSource = !rc.source.empty();
    for (const auto& entry : rc.source) {
      if (entry.rfind("geoip:", 0) == 0) {
        auto list = lists.Ip(ctx, entry.substr(6), "routing");
        if (!list) return list.error();
        r.sourceLists.push_back(std::move(*list));
      } else {
        r.source.Add(*IpPrefix::Parse(entry));
      }
    }
    r.source.Seal();
    r.sourcePort = rc.sourcePort;
    r.inboundTag = rc.inboundTag;
    r.protocol = rc.protocol;
    router->rules_.push_back(std::move(r));
  }
  router->resolveOnMiss_ = cfg.domainStrategy != RoutingStrategy::AsIs && anyIpRule;
  router->resolveFirst_ = cfg.domainStrategy == RoutingStrategy::IPOnDemand && anyIpRule;
  return router;
}

namespace {

bool inSet(const IpSet& set, const std::vector<std::shared_ptr<const IpSet>>& lists, const IpAddress& a) {
  return set.Contains(a) || std::any_of(lists.begin(), lists.end(), [&a](const auto& l) { return l->Contains(a); });
}

}  // namespace

bool Router::matches(const Rule& r, const RouteQuery& q) const {
  const Destination& d = *q.dest;
  if (r.network != 0 && (r.network & d.network) == 0) return false;
  if (!r.port.empty() && !inPorts(r.port, d.port)) return false;
  // Conditions on where a connection came from need an inbound.
  if ((r.hasSource || !r.sourcePort.empty()) && !q.source) return false;
  if (r.hasSource && !inSet(r.source, r.sourceLists, *q.source)) return false;
  if (!r.sourcePort.empty() && !inPorts(r.sourcePort, q.sourcePort)) return false;
  if (!r.protocol.empty() && std::find(r.protocol.begin(), r.protocol.end(), q.protocol) == r.protocol.end()) {
    return false;
  }
  if (!r.inboundTag.empty() &&
      std::find(r.inboundTag.begin(), r.inboundTag.end(), q.inboundTag) == r.inboundTag.end()) {
    return false;
  }
  if (r.hasDomain) {
    if (!q.sniffedName.empty()) {
      if (!r.domain.Match(std::string(q.sniffedName))) return false;
    } else if (d.ip || !r.domain.Match(d.host)) {
      return false;
    }
  }
  if (r.hasIp) {
    auto inRule = [&r](const IpAddress& a) { return inSet(r.ip, r.ipLists, a); };
    if (d.ip) return inRule(*d.ip);
    return std::any_of(q.resolved.begin(), q.resolved.end(), inRule);
  }
  return true;
}

std::optional<std::size_t> Router::Match(const RouteQuery& q) const {
  for (const auto& r : rules_) {
    if (matches(r, q)) return r.outbound;
  }
  return std::nullopt;
}

}  // namespace orv::engine
