#include "engine/routing/router.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/quote.h"
#include "engine/matching/geodata.h"
#include "engine/matching/regular_file.h"

namespace orv::engine {
namespace {

bool inPorts(const std::vector<PortRange>& ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [port](const PortRange& r) { return port >= r.from && port <= r.to; });
}

// Building a long list leaves freed blocks (the file's bytes, tables that
// grew, the keyword trie) inside the heap; the service keeps running for
// hours, so hand them back rather than hold them.
void giveBackMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void NamedLists::Expect(const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    std::vector<std::string>* into = nullptr;
    std::string key;
    if (e.rfind("geosite:", 0) == 0) {
      into = &sites_.expected;
      key = lower(e.substr(8));
    } else if (e.rfind("geoip:", 0) == 0) {
      into = &ips_.expected;
      key = lower(e.substr(6));
      if (key == "private") continue;  // built in
    }
    if (into && std::find(into->begin(), into->end(), key) == into->end()) into->push_back(std::move(key));
  }
}

template <class List, class ReadAll>
Result<std::shared_ptr<const List>> NamedLists::get(Cache<List>& cache, const Context& ctx, const std::string& key,
                                                    const std::string& label, std::string_view where,
                                                    ReadAll readAll) {
  if (auto it = cache.lists.find(key); it != cache.lists.end()) return it->second;
  auto ahead = cache.ahead.find(key);
  if (ahead == cache.ahead.end()) {
    std::vector<std::string> names{key};
    for (const auto& n : cache.expected) {
      if (n != key && cache.lists.count(n) == 0 && cache.ahead.count(n) == 0) names.push_back(n);
    }
    if (Error e = readAll(names)) return e;
    cache.expected.clear();
    giveBackMemory();
    ahead = cache.ahead.find(key);
  }
  auto read = std::move(ahead->second);
  cache.ahead.erase(ahead);
  if (!read.why.empty()) log_.Warning(std::string(where) + ": " + read.why + "; " + GoQuote(label) + " matches nothing");
  cache.lists.emplace(key, read.list);
  return read.list;
}

Result<std::string> NamedLists::readFile(const Context& ctx, const char* file) const {
  if (assetDir_.empty()) return Error::New(std::string(file) + ": no asset folder is set");
  return ReadRegularFile(ctx, assetDir_ + "/" + file, kMaxListBytes);
}

Error NamedLists::readSites(const Context& ctx, const std::vector<std::string>& names) {
  auto dat = readFile(ctx, kGeoSiteFile);
  if (Error e = ctx.Err()) return e;
  if (!dat) return sites_.AllMissing(names, dat.error().message());
  std::vector<std::shared_ptr<DomainMatcher>> built;
  for (std::size_t i = 0; i < names.size(); ++i) built.push_back(std::make_shared<DomainMatcher>());
  std::vector<std::size_t> skipped(names.size());
  auto found = ParseGeoSite(ctx, *dat, names, [&](std::size_t i, const SiteEntry& e) {
    // A pattern can take long to compile: an ended build stops compiling at once.
    if (e.type == static_cast<std::uint64_t>(DomainKind::Regexp) && ctx.Done()) return;
    if (e.type > static_cast<std::uint64_t>(DomainKind::Full) || built[i]->Add(static_cast<DomainKind>(e.type), e.value)) {
      ++skipped[i];
    }
  });
  if (Error e = ctx.Err()) return e;
  if (!found) return sites_.AllMissing(names, std::string(kGeoSiteFile) + " is " + found.error().message());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string label = "geosite:" + names[i];
    if (!(*found)[i]) {
      sites_.Missing(names[i], std::string(kGeoSiteFile) + " has no such list");
      continue;
    }
    if (skipped[i] != 0) {
      log_.Warning(GoQuote(label) + ": " + std::to_string(skipped[i]) +
                   " entries skipped (bad regular expression, unknown type or not a host name)");
    }
    built[i]->Seal();
    sites_.ahead[names[i]] = {std::move(built[i]), ""};
  }
  return {};
}

Error NamedLists::readIps(const Context& ctx, const std::vector<std::string>& codes) {
  auto dat = readFile(ctx, kGeoIpFile);
  if (Error e = ctx.Err()) return e;
  if (!dat) return ips_.AllMissing(codes, dat.error().message());
  auto found = ParseGeoIp(ctx, *dat, codes);
  if (Error e = ctx.Err()) return e;
  if (!found) return ips_.AllMissing(codes, std::string(kGeoIpFile) + " is " + found.error().message());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto& list = (*found)[i];
    if (!list) {
      ips_.Missing(codes[i], std::string(kGeoIpFile) + " has no such list");
      continue;
    }
    if (list->skipped != 0) {
      log_.Warning(GoQuote("geoip:" + codes[i]) + ": " + std::to_string(list->skipped) +
                   " entries skipped (not an address and prefix length)");
    }
    auto set = std::make_shared<IpSet>();
    for (const auto& p : list->prefixes) set->Add(p);
    set->Seal();
    if (list->reverse) set->Invert();
    ips_.ahead[codes[i]] = {std::move(set), ""};
  }
  return {};
}

Result<std::shared_ptr<const DomainMatcher>> NamedLists::Site(const Context& ctx, const std::string& name,
                                                              std::string_view where) {
  return get(sites_, ctx, lower(name), "geosite:" + name, where,
             [&](const std::vector<std::string>& names) { return readSites(ctx, names); });
}

Result<std::shared_ptr<const IpSet>> NamedLists::Ip(const Context& ctx, const std::string& name,
                                                    std::string_view where) {
  const std::string key = lower(name);
  if (key == "private") {  // built in, whatever the file holds
    auto& list = ips_.lists[key];
    if (!list) {
      auto set = std::make_shared<IpSet>();
      for (const auto& p : PrivatePrefixes()) set->Add(p);
      set->Seal();
      list = std::move(set);
    }
    return list;
  }
  return get(ips_, ctx, key, "geoip:" + name, where,
             [&](const std::vector<std::string>& codes) { return readIps(ctx, codes); });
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
  lists.Expect(cfg.namedLists);
  for (const auto& rc : cfg.rules) {
    if (Error e = ctx.Err()) return e;
    Rule r;
    if (auto it = byTag.find(rc.outboundTag); it != byTag.end()) r.outbound = it->second;
    r.hasDomain = !rc.domain.empty();
    for (const auto& entry : rc.domain) {
      if (Error e = AddDomainEntry(ctx, r.domain, entry, lists, "routing")) return e;
    }
    r.domain.Seal();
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
      if (!r.domain.Match(q.sniffedName)) return false;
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
