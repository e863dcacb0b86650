// Picks the outbound for a connection: the first rule whose every condition
// holds, else the first outbound. Built once per instance; read-only after.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/config.h"
#include "engine/destination.h"
#include "engine/engine_log.h"
#include "engine/netaddr.h"

namespace orv::engine {

// Domain entries compiled: exact names, domain-and-subdomain suffixes,
// substrings and regular expressions.
class DomainMatcher {
 public:
  void Add(const std::string& entry);  // without "geosite:"
  bool Empty() const;
  bool Match(const std::string& host) const;

 private:
  std::unordered_set<std::string> full_;
  std::unordered_set<std::string> suffix_;
  std::vector<std::string> keyword_;
  std::vector<std::regex> regex_;
};

// Adds one domain entry; "geosite:NAME" adds the entries of that list, or
// nothing when it cannot be read (reported once in the log, prefixed by
// `where`).
void AddDomainEntry(DomainMatcher& m, const std::string& entry, const std::string& assetDir, EngineLog& log,
                    std::string_view where);

struct RouteQuery {
  const Destination* dest = nullptr;
  std::span<const IpAddress> resolved;  // the destination's addresses, once looked up
  std::string inboundTag;               // empty for connections opened by Dial
};

class Router {
 public:
  // Named lists that cannot be read make their entries match nothing; each is
  // reported once in the engine log.
  static Result<std::unique_ptr<Router>> Build(const RoutingConfig& cfg, const std::vector<OutboundConfig>& outbounds,
                                               const std::string& assetDir, EngineLog& log);

  // Index into the outbounds; nullopt when no rule matched.
  std::optional<std::size_t> Match(const RouteQuery& q) const;
  // Whether a domain destination should be looked up and matched again when
  // no rule matched it by name.
  bool ResolveOnMiss() const { return resolveOnMiss_; }

 private:
  struct Rule {
    std::size_t outbound = 0;
    DomainMatcher domain;
    bool hasDomain = false;
    IpSet ip;
    bool hasIp = false;
    std::vector<PortRange> port;
    unsigned network = 0;
    bool hasSource = false;  // Dial has no source address: such rules never match it
    std::vector<PortRange> sourcePort;
    std::vector<std::string> inboundTag;
    bool hasProtocol = false;
  };
  bool matches(const Rule& r, const RouteQuery& q) const;

  std::vector<Rule> rules_;
  bool resolveOnMiss_ = false;
};

}  // namespace orv::engine
