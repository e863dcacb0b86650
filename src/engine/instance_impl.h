// The inside of an Instance, shared by instance.cc (building, starting,
// closing) and instance_dial.cc (Dial, DialPacket, ExchangeDns).
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/config/config.h"
#include "engine/dns/dns_cache.h"
#include "engine/engine.h"
#include "engine/config/engine_log.h"
#include "engine/host/host_network.h"
#include "engine/host/host_watch.h"
#include "engine/node_streams.h"
#include "engine/tun/tun_device.h"
#include "engine/tun/tun_inbound.h"
#include "engine/outbounds/outbound.h"
#include "engine/transport/relay.h"
#include "engine/dns/resolver.h"
#include "engine/routing/router.h"
#include "engine/stats.h"

namespace orv::engine {

// The nodes' names, to look up before the host's traffic enters the adapter
// and again after a heal.
std::vector<Resolver::NamedHost> NodeNames(const Config& config);

struct Instance::Impl {
  std::shared_ptr<const Config> config;
  EngineLog log;
  std::unique_ptr<Stats> stats;  // null without a "stats" member
  Resolver resolver;
  DnsCache dnsCache;  // routing's lookups; the worker's alone
  std::unique_ptr<NamedLists> lists;  // shared by the router and the dns outbound
  std::unique_ptr<Router> router;
  std::vector<std::unique_ptr<Outbound>> outbounds;  // config order
  struct Counters {
    Counter* uplink = nullptr;
    Counter* downlink = nullptr;
  };
  std::vector<Counters> counters;  // per outbound
  Counters tunCounters;            // the tun inbound's
  RelayLimits limits;
  NodeStreams nodeStreams;  // the worker's alone; outlives io, whose streams leave it
  const Context life = Context().WithCancel();  // cancelled by close: ends a heal's lookups

  // Lifetime: Start creates these, Close destroys them (io first, so every
  // coroutine frame and socket is gone before the outbounds).
  std::mutex lifeMu;  // guards io, worker, tun and closed against Start/Close/Dial
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread worker;
  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<TunHost> tunHost;
  std::shared_ptr<TunInbound> tunInbound;
  std::unique_ptr<HostRoutes> hostRoutes;
  std::unique_ptr<DnsGuard> dnsGuard;
  std::unique_ptr<KillSwitch> killSwitch;
  // Started last by startTun, stopped first by close, outside lifeMu (a
  // heal takes it).
  std::unique_ptr<HostWatch> watch;
  bool closed = false;
  std::atomic<bool> running{false};

  explicit Impl(std::shared_ptr<const Config> c) : config(std::move(c)), resolver(config->dns) {}

  // Routes `dest` and opens it through the chosen outbound, counted.
  // `fromDns`: the dns outbound's own query to a server, routed with the dns
  // section's tag as inbound tag and never back into a dns outbound.
  asio::awaitable<Result<StreamPtr>> open(const Destination& dest, bool fromDns);
  // The same for a connection from the tun inbound: routed with its tag,
  // counted under its counters too.
  asio::awaitable<Result<StreamPtr>> openFromTun(const Destination& dest, const FlowOrigin& origin);
  // `name`: a sniffed name to dial instead of the address when the chosen
  // outbound is not a direct one.
  asio::awaitable<Result<StreamPtr>> openRouted(RouteQuery q, bool fromDns, std::string_view name = {});

  // The document's first dns outbound, or null.
  class DnsOutbound* dnsOutbound() const;
  // The addresses routing matches a domain destination by: through the
  // document's dns outbound (so through the tunnel) and cached, or the
  // system's resolver when there is none. Empty when the lookup failed.
  asio::awaitable<std::vector<IpAddress>> lookupForRouting(const std::string& host);

  // Creates the adapter, starts its inbound, routes the host's traffic into
  // it and raises the kill switch, as the settings ask. Caller holds lifeMu.
  Error startTun();

  // The watcher of the host beneath the tunnel, once the tunnel holds the
  // host's traffic (routes or a block); a watcher that cannot start is
  // logged, the tunnel runs without. Caller holds lifeMu.
  void startWatch();
  // What the watcher calls: re-binds, looks the nodes up again and ends the
  // node connections (on the worker); tells the observer. Takes lifeMu.
  void heal(const HealCause& cause);

  // Close and CloseKeepingBlock: shutdown once, under lifeMu.
  Error close(bool keepBlock);

  // Stops the worker and frees every connection; `keepBlock` hands the kill
  // switch to the process (HoldKillSwitch) instead of removing it. Caller
  // holds lifeMu.
  void shutdown(bool keepBlock);
};

}  // namespace orv::engine
