// Picks the outbound for a connection: the first rule whose every condition
// holds, else the first outbound. Built once per instance; read-only after.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config.h"
#include "engine/destination.h"
#include "engine/domain_regexp.h"
#include "engine/engine_log.h"
#include "engine/netaddr.h"

namespace orv::engine {

// Domain entries compiled: exact names, domain-and-subdomain suffixes,
// substrings and regular expressions.
class DomainMatcher {
 public:
  // Without "geosite:". An error (and nothing added) for a pattern that
  // cannot be compiled.
  Error Add(const std::string& entry);
  // A named list, shared with every other matcher that names it.
  void AddList(std::shared_ptr<const DomainMatcher> list);
  bool Empty() const;
  bool Match(const std::string& host) const;

 private:
  std::unordered_set<std::string> full_;
  std::unordered_set<std::string> suffix_;
  std::vector<std::string> keyword_;
  std::vector<DomainRegexp> regex_;
  std::vector<std::shared_ptr<const DomainMatcher>> lists_;
};

// The named lists of one instance, each read once however many rules name it
// (a document may name one list many times; copies would grow without bound).
// A list that cannot be read matches nothing and is reported once in the log.
// Not safe for concurrent use: an instance is built on one thread.
class NamedLists {
 public:
  NamedLists(std::string assetDir, EngineLog& log) : assetDir_(std::move(assetDir)), log_(log) {}
  // Results are never null; the context's error once `ctx` ends.
  Result<std::shared_ptr<const DomainMatcher>> Site(const Context& ctx, const std::string& name,
                                                    std::string_view where);
  Result<std::shared_ptr<const IpSet>> Ip(const Context& ctx, const std::string& name, std::string_view where);

 private:
  const std::string assetDir_;
  EngineLog& log_;
  std::map<std::string, std::shared_ptr<const DomainMatcher>> sites_;
  std::map<std::string, std::shared_ptr<const IpSet>> ips_;
};

// Adds one domain entry; "geosite:NAME" adds that list. Stops with the
// context's error once it ends.
Error AddDomainEntry(const Context& ctx, DomainMatcher& m, const std::string& entry, NamedLists& lists,
                     std::string_view where);

struct RouteQuery {
  const Destination* dest = nullptr;
  std::span<const IpAddress> resolved;  // the destination's addresses, once looked up
  std::string inboundTag;               // empty for connections opened by Dial
  // Connections from an inbound: where they came from, and what their first
  // bytes said (protocol "http", "tls" or "quic" and the server name), which
  // domain rules match when the destination is an address.
  const IpAddress* source = nullptr;
  std::uint16_t sourcePort = 0;
  std::string_view protocol;
  std::string_view sniffedName;
};

class Router {
 public:
  // Named lists that cannot be read make their entries match nothing; each is
  // reported once in the engine log. Ends early with the context's error.
  static Result<std::unique_ptr<Router>> Build(const Context& ctx, const RoutingConfig& cfg,
                                               const std::vector<OutboundConfig>& outbounds, NamedLists& lists);

  // Index into the outbounds; nullopt when no rule matched.
  std::optional<std::size_t> Match(const RouteQuery& q) const;
  // Whether a domain destination should be looked up and matched again when
  // no rule matched it by name.
  bool ResolveOnMiss() const { return resolveOnMiss_; }
  // Whether a domain destination should be looked up before matching
  // ("IPOnDemand": an address rule may come before the name rules).
  bool ResolveFirst() const { return resolveFirst_; }

 private:
  struct Rule {
    std::size_t outbound = 0;
    DomainMatcher domain;
    bool hasDomain = false;
    IpSet ip;
    std::vector<std::shared_ptr<const IpSet>> ipLists;
    bool hasIp = false;
    std::vector<PortRange> port;
    unsigned network = 0;
    IpSet source;  // Dial has no source address: such rules never match it
    std::vector<std::shared_ptr<const IpSet>> sourceLists;
    bool hasSource = false;
    std::vector<PortRange> sourcePort;
    std::vector<std::string> inboundTag;
    std::vector<std::string> protocol;
  };
  bool matches(const Rule& r, const RouteQuery& q) const;

  std::vector<Rule> rules_;
  bool resolveOnMiss_ = false;
  bool resolveFirst_ = false;
};

}  // namespace orv::engine
