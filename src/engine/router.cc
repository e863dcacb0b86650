#include "engine/router.h"

#include <algorithm>

#include "base/quote.h"
#include "engine/geodata.h"

namespace orv::engine {
namespace {

bool inPorts(const std::vector<PortRange>& ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [port](const PortRange& r) { return port >= r.from && port <= r.to; });
}

}  // namespace

void DomainMatcher::Add(const std::string& entry) {
  auto colon = entry.find(':');
  std::string kind = colon == std::string::npos ? "keyword" : entry.substr(0, colon);
  std::string value = colon == std::string::npos ? entry : entry.substr(colon + 1);
  if (kind != "regexp") std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  if (kind == "full") full_.insert(value);
  else if (kind == "domain") suffix_.insert(value);
  else if (kind == "regexp") regex_.emplace_back(value, std::regex::ECMAScript | std::regex::optimize);
  else keyword_.push_back(value);
}

bool DomainMatcher::Empty() const { return full_.empty() && suffix_.empty() && keyword_.empty() && regex_.empty(); }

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
    if (std::regex_search(host, re)) return true;
  }
  return false;
}

void AddDomainEntry(DomainMatcher& m, const std::string& entry, const std::string& assetDir, EngineLog& log,
                    std::string_view where) {
  if (entry.rfind("geosite:", 0) != 0) {
    m.Add(entry);
    return;
  }
  auto list = LoadGeoSite(assetDir, entry.substr(8));
  if (!list) {
    log.Warning(std::string(where) + ": " + list.error().message() + "; " + GoQuote(entry) + " matches nothing");
    return;
  }
  for (const auto& e : *list) {
    if (e.rfind("geosite:", 0) == 0) continue;  // lists do not nest
    try {
      m.Add(e);
    } catch (const std::regex_error&) {
      log.Warning(std::string(where) + ": bad regular expression " + GoQuote(e) + " in " + GoQuote(entry) + " skipped");
    }
  }
}

Result<std::unique_ptr<Router>> Router::Build(const RoutingConfig& cfg, const std::vector<OutboundConfig>& outbounds,
                                              const std::string& assetDir, EngineLog& log) {
  auto router = std::make_unique<Router>();
  bool anyIpRule = false;
  for (const auto& rc : cfg.rules) {
    Rule r;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
      if (outbounds[i].tag == rc.outboundTag) {
        r.outbound = i;
        break;
      }
    }
    r.hasDomain = !rc.domain.empty();
    for (const auto& entry : rc.domain) AddDomainEntry(r.domain, entry, assetDir, log, "routing");
    r.hasIp = !rc.ip.empty();
    anyIpRule = anyIpRule || r.hasIp;
    for (const auto& entry : rc.ip) {
      if (entry.rfind("geoip:", 0) == 0) {
        auto list = LoadGeoIp(assetDir, entry.substr(6));
        if (!list) {
          log.Warning("routing: " + list.error().message() + "; " + GoQuote(entry) + " matches nothing");
          continue;
        }
        for (const auto& p : *list) r.ip.Add(p);
      } else {
        r.ip.Add(*IpPrefix::Parse(entry));
      }
    }
    r.ip.Seal();
    r.port = rc.port;
    r.network = rc.network;
    r.hasSource = !rc.source.empty();
    r.sourcePort = rc.sourcePort;
    r.inboundTag = rc.inboundTag;
    r.hasProtocol = !rc.protocol.empty();
    router->rules_.push_back(std::move(r));
  }
  router->resolveOnMiss_ = cfg.domainStrategy != RoutingStrategy::AsIs && anyIpRule;
  return router;
}

bool Router::matches(const Rule& r, const RouteQuery& q) const {
  const Destination& d = *q.dest;
  if (r.network != 0 && (r.network & d.network) == 0) return false;
  if (!r.port.empty() && !inPorts(r.port, d.port)) return false;
  // Conditions on where a connection came from need an inbound.
  if (r.hasSource || !r.sourcePort.empty() || r.hasProtocol) return false;
  if (!r.inboundTag.empty() &&
      std::find(r.inboundTag.begin(), r.inboundTag.end(), q.inboundTag) == r.inboundTag.end()) {
    return false;
  }
  if (r.hasDomain && (d.ip || !r.domain.Match(d.host))) return false;
  if (r.hasIp) {
    if (d.ip) return r.ip.Contains(*d.ip);
    return std::any_of(q.resolved.begin(), q.resolved.end(), [&](const IpAddress& a) { return r.ip.Contains(a); });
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
