// Picks the outbound for a connection: the first rule whose every condition
// holds, else the first outbound. Built once per instance; read-only after.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/config/config.h"
#include "engine/config/destination.h"
#include "engine/matching/domain_matcher.h"
#include "engine/config/engine_log.h"
#include "engine/netstack/netaddr.h"

namespace orv::engine {

// The named lists of one instance. Each list is built once however many
// rules name it (a document may name one list many times; copies would grow
// without bound), and each list file is read once for every list of it that
// the document names. A list that cannot be read matches nothing and is
// reported once in the log. Not safe for concurrent use: an instance is built
// on one thread.
class NamedLists {
 public:
  NamedLists(std::string assetDir, EngineLog& log) : assetDir_(std::move(assetDir)), log_(log) {}
  // The document's "geosite:" and "geoip:" entries (RoutingConfig::namedLists):
  // the first list asked for reads its file for all of these at once. A list
  // asked for that was not named here costs a read of its own.
  void Expect(const std::vector<std::string>& entries);
  // Results are never null; the context's error once `ctx` ends.
  Result<std::shared_ptr<const DomainMatcher>> Site(const Context& ctx, const std::string& name,
                                                    std::string_view where);
  Result<std::shared_ptr<const IpSet>> Ip(const Context& ctx, const std::string& name, std::string_view where);

 private:
  template <class List>
  struct Cache {
    struct Ahead {
      std::shared_ptr<const List> list;
      std::string why;  // why it matches nothing: the file or its code is missing
    };
    std::vector<std::string> expected;       // named by the document, not yet read
    std::map<std::string, Ahead> ahead;      // read with another, not yet asked for
    std::map<std::string, std::shared_ptr<const List>> lists;

    void Missing(const std::string& name, const std::string& why) { ahead[name] = {std::make_shared<const List>(), why}; }
    // Every one of `names`, when their file cannot be used; for the caller to return.
    Error AllMissing(const std::vector<std::string>& names, const std::string& why) {
      for (const auto& n : names) Missing(n, why);
      return {};
    }
  };

  // The list `key` (lower case) from the cache, else read with every list
  // still expected by `readAll(names)`, which files each under `ahead`.
  template <class List, class ReadAll>
  Result<std::shared_ptr<const List>> get(Cache<List>& cache, const Context& ctx, const std::string& key,
                                          const std::string& label, std::string_view where, ReadAll readAll);
  Result<std::string> readFile(const Context& ctx, const char* file) const;
  Error readSites(const Context& ctx, const std::vector<std::string>& names);
  Error readIps(const Context& ctx, const std::vector<std::string>& codes);

  const std::string assetDir_;
  EngineLog& log_;
  Cache<DomainMatcher> sites_;
  Cache<IpSet> ips_;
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
