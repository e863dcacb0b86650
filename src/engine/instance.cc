// Instance: building, starting and closing. One io_context and one worker
// thread per instance; the dial paths are in instance_dial.cc.
#include <cstdlib>
#include <random>

#include "base/quote.h"
#include "engine/counting_stream.h"
#include "engine/dns/dns_message.h"
#include "engine/matching/geodata.h"
#include "engine/instance_impl.h"
#include "engine/transport/local_pair.h"
#include "engine/outbounds/dns_outbound.h"

namespace orv::engine {

namespace {

StreamPtr counted(StreamPtr stream, const Instance::Impl::Counters& c) {
  if (!c.uplink && !c.downlink) return stream;
  return std::make_unique<CountingStream>(std::move(stream), c.uplink, c.downlink);
}

class InstanceTunHost : public TunHost {
 public:
  explicit InstanceTunHost(Instance::Impl& impl) : impl_(impl) {}
  asio::awaitable<Result<StreamPtr>> Open(const Destination& dest, const FlowOrigin& origin) override {
    return impl_.openFromTun(dest, origin);
  }
  bool AnswersDns() const override { return impl_.dnsOutbound() != nullptr; }
  asio::awaitable<Result<std::string>> ExchangeDns(std::string query, const FlowOrigin& origin) override {
    DnsOutbound* out = impl_.dnsOutbound();
    if (!out) co_return Error::New("no dns outbound");
    co_return co_await out->Answer(std::move(query), dns::SourceKey(origin.source, origin.sourcePort));
  }
  const RelayLimits& Limits() const override { return impl_.limits; }
  std::chrono::seconds HandshakeTime() const override { return std::chrono::seconds(impl_.config->policy.handshake); }
  EngineLog& Log() override { return impl_.log; }

 private:
  Instance::Impl& impl_;
};

}  // namespace

DnsOutbound* Instance::Impl::dnsOutbound() const {
  for (auto& o : outbounds) {
    if (auto* d = dynamic_cast<DnsOutbound*>(o.get())) return d;
  }
  return nullptr;
}

asio::awaitable<std::vector<IpAddress>> Instance::Impl::lookupForRouting(const std::string& host) {
  auto now = DnsCache::Clock::now();
  if (auto hit = dnsCache.Find(host, now)) co_return *hit;
  DnsOutbound* dns = dnsOutbound();
  if (!dns) {
    auto system = co_await resolver.Resolve(host, Families{});
    co_return system ? *system : std::vector<IpAddress>{};
  }
  std::vector<IpAddress> all;
  std::optional<std::uint32_t> ttl;
  Families allowed = resolver.Allowed();
  for (std::uint16_t type : {dns::kTypeA, dns::kTypeAAAA}) {
    if (!(type == dns::kTypeA ? allowed.v4 : allowed.v6)) continue;
    thread_local std::mt19937 ids{std::random_device{}()};
    std::string query = dns::Query(static_cast<std::uint16_t>(ids()), host, type);
    if (query.empty()) co_return all;
    auto answer = co_await dns->Exchange(std::move(query));
    auto parsed = answer ? dns::ParseAddresses(*answer, type) : std::nullopt;
    if (!parsed) continue;
    all.insert(all.end(), parsed->addresses.begin(), parsed->addresses.end());
    if (!parsed->addresses.empty()) ttl = std::min(ttl.value_or(parsed->ttl), parsed->ttl);
    else if (!ttl) ttl = 0;  // answered, no records: remembered briefly
  }
  if (ttl) dnsCache.Put(host, all, std::chrono::seconds(*ttl), now);
  co_return all;
}

asio::awaitable<Result<StreamPtr>> Instance::Impl::openFromTun(const Destination& dest, const FlowOrigin& origin) {
  RouteQuery q{&dest, {}, config->tun->tag, &origin.source, origin.sourcePort, origin.protocol, origin.name};
  bool sendName = !origin.name.empty() && !config->tun->sniffing.routeOnly;
  auto stream = co_await openRouted(q, false, sendName ? std::string_view(origin.name) : std::string_view());
  if (!stream) co_return stream.error();
  co_return counted(std::move(*stream), tunCounters);
}

asio::awaitable<Result<StreamPtr>> Instance::Impl::open(const Destination& dest, bool fromDns) {
  RouteQuery q{&dest, {}, fromDns && config->dns ? config->dns->tag : std::string()};
  co_return co_await openRouted(q, fromDns);
}

asio::awaitable<Result<StreamPtr>> Instance::Impl::openRouted(RouteQuery q, bool fromDns, std::string_view name) {
  const Destination& dest = *q.dest;
  // The dns outbound's own queries to its servers are looked up by the
  // system: through the dns outbound they would wait on themselves.
  bool lookUp = !dest.ip && !fromDns;
  std::vector<IpAddress> addrs;
  if (lookUp && router->ResolveFirst()) {
    addrs = co_await lookupForRouting(dest.host);
    q.resolved = addrs;
  }
  auto index = router->Match(q);
  if (!index && router->ResolveOnMiss() && !dest.ip && q.resolved.empty()) {
    if (lookUp) {
      addrs = co_await lookupForRouting(dest.host);
    } else if (auto system = co_await resolver.Resolve(dest.host, Families{})) {
      addrs = std::move(*system);
    }
    q.resolved = addrs;
    if (!addrs.empty()) index = router->Match(q);
  }
  std::size_t i = index.value_or(0);
  if (fromDns && std::holds_alternative<DnsOutboundSettings>(config->outbounds[i].settings)) {
    co_return Error::New("dns: the query to " + dest.Address() + " is routed back to dns outbound " +
                         GoQuote(config->outbounds[i].tag));
  }
  const auto& settings = config->outbounds[i].settings;
  bool direct = std::holds_alternative<FreedomSettings>(settings) || std::holds_alternative<BlackholeSettings>(settings);
  Destination named;
  if (!name.empty() && !direct) {
    named.network = dest.network;
    named.host = std::string(name);
    named.port = dest.port;
  }
  auto stream = co_await outbounds[i]->Dial(named.host.empty() ? dest : named);
  if (!stream) co_return stream.error();
  // A node's connections are the ones a heal ends.
  if (std::holds_alternative<VlessSettings>(settings)) *stream = nodeStreams.Track(std::move(*stream));
  co_return counted(std::move(*stream), counters[i]);
}

Error Instance::Impl::startTun() {
  const TunConfig& tc = *config->tun;
  if (tc.blockLeak) {
    // First of all: nothing may leave while the adapter and the routes come.
    auto block = KillSwitch::Install(tc.name);
    if (!block && KillSwitchHeld()) {
      // A system whose block cannot stand beside another (one filter sublayer
      // per machine on Windows) takes the held one down first.
      (void)ReleaseKillSwitch();
      block = KillSwitch::Install(tc.name);
    }
    if (!block) return Error::Wrap("tun: kill switch: " + block.error().message(), block.error());
    killSwitch = std::move(*block);
  }
  const char* handed = std::getenv(kTunFdEnv);
  if (handed && *handed) {
    char* end = nullptr;
    long fd = std::strtol(handed, &end, 10);
    if (*end != '\0' || fd <= 0 || fd > 1 << 30) return Error::New(std::string("tun: bad descriptor ") + GoQuote(handed));
    auto dev = TunDevice::Adopt(static_cast<int>(fd), tc.name);
    if (!dev) return dev.error();
    tun = std::move(*dev);
  } else {
    auto dev = TunDevice::Open(tc);
    if (!dev) return dev.error();
    tun = std::move(*dev);
  }
  if (killSwitch) {
    // The adapter exists now: the table is put in again naming it, in one
    // step. A handed adapter may carry another name than the one let
    // through, and on Windows the adapter's permit names its LUID, which
    // exists only now.
    auto block = KillSwitch::Install(tun->name());
    if (!block) return Error::Wrap("tun: kill switch: " + block.error().message(), block.error());
    killSwitch = std::move(*block);
  }
  tunHost = std::make_unique<InstanceTunHost>(*this);
  auto port = tun->Port(io->get_executor());
  if (!port) return Error::Wrap("tun: " + port.error().message(), port.error());
  auto inbound = TunInbound::Start(io->get_executor(), tc, std::move(*port), *tunHost);
  if (!inbound) return inbound.error();
  tunInbound = std::move(*inbound);
  log.Info("tun: adapter " + tun->name() + " is up");
  if (!tun->notice().empty()) log.Warning("tun: " + tun->notice());
  // Before the routes, so no query takes them past the adapter meanwhile.
  // Only where the adapter's server answers: otherwise it would be cut off.
  if (!tc.dns.empty() && tunHost->AnswersDns()) {
    auto guard = DnsGuard::Install(tun->name(), tc.dns);
    if (!guard) return Error::Wrap("tun: " + guard.error().message(), guard.error());
    dnsGuard = std::move(*guard);
  }
  if (!tc.routes.empty()) {
    auto routes = HostRoutes::Install(tun->name(), tc.routes);
    if (!routes) return Error::Wrap("tun: " + routes.error().message(), routes.error());
    hostRoutes = std::move(*routes);
  }
  startWatch();
  return {};
}

void Instance::Impl::shutdown(bool keepBlock) {
  running = false;
  if (work) work.reset();
  if (io) io->stop();
  if (worker.joinable()) worker.join();
  // The worker has stopped, so the inbound's sockets close before the
  // io_context they belong to; its coroutines go with the io_context.
  if (tunInbound) tunInbound->Close();
  tunInbound.reset();
  // The host's network is given back before the adapter goes, the block
  // last: nothing leaves by the physical interface while the routes go.
  if (hostRoutes) {
    if (Error e = hostRoutes->Remove()) log.Warning("tun: remove routes: " + e.message());
    hostRoutes.reset();
  }
  if (dnsGuard) {
    if (Error e = dnsGuard->Remove()) log.Warning("tun: remove DNS guard: " + e.message());
    dnsGuard.reset();
  }
  if (killSwitch && keepBlock) HoldKillSwitch(std::move(killSwitch));
  if (killSwitch) {
    if (Error e = killSwitch->Remove()) log.Warning("tun: remove kill switch: " + e.message());
    killSwitch.reset();
  }
  io.reset();
  tunHost.reset();
  tun.reset();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) CloseCallerEnd(fd_);
    fd_ = o.release();
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) CloseCallerEnd(fd_);
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Instance::~Instance() { Close(); }

Result<std::unique_ptr<Instance>> Instance::Create(std::shared_ptr<const Config> config, const Context& ctx) {
  if (!config) return Error::New("no configuration");
  auto impl = std::make_unique<Impl>(std::move(config));
  const Config& c = *impl->config;
  if (Error e = impl->log.Open(c.log)) return e;
  impl->lists = std::make_unique<NamedLists>(AssetDir(), impl->log);
  auto router = Router::Build(ctx, c.routing, c.outbounds, *impl->lists);
  if (!router) return router.error();
  impl->router = std::move(*router);
  if (c.tun && !c.tun->routes.empty()) {
    // Once routes are in, the system resolver's queries would enter the
    // adapter (or meet the kill switch): the nodes' names are looked up now,
    // while whatever ran before still carries them.
    if (Error e = impl->resolver.Pin(NodeNames(c), ctx)) return e;
  }
  if (c.stats) impl->stats = std::make_unique<Stats>();
  Impl* self = impl.get();
  OutboundEnv env{&impl->resolver, &impl->log, c.dns ? &*c.dns : nullptr,
                  [self](const Destination& d) { return self->open(d, true); }, impl->lists.get(), ctx};
  for (const auto& oc : c.outbounds) {
    auto o = MakeOutbound(oc, env);
    if (Error e = ctx.Err()) return e;
    if (!o) return Error::Wrap("outbound " + GoQuote(oc.tag) + ": " + o.error().message(), o.error());
    impl->outbounds.push_back(std::move(*o));
    Impl::Counters counters;
    // Per-outbound counters exist only when statistics are on and the policy
    // asks for them; an untagged outbound cannot be named, so it has none.
    if (impl->stats && !oc.tag.empty()) {
      if (c.policy.statsOutboundUplink) counters.uplink = impl->stats->Register(OutboundCounterName(oc.tag, true));
      if (c.policy.statsOutboundDownlink) counters.downlink = impl->stats->Register(OutboundCounterName(oc.tag, false));
    }
    impl->counters.push_back(counters);
  }
  if (impl->stats && c.tun && !c.tun->tag.empty()) {
    if (c.policy.statsInboundUplink) impl->tunCounters.uplink = impl->stats->Register(InboundCounterName(c.tun->tag, true));
    if (c.policy.statsInboundDownlink) {
      impl->tunCounters.downlink = impl->stats->Register(InboundCounterName(c.tun->tag, false));
    }
  }
  impl->limits.idle = std::chrono::seconds(c.policy.connIdle);
  impl->limits.uplinkOnly = std::chrono::seconds(c.policy.uplinkOnly);
  impl->limits.downlinkOnly = std::chrono::seconds(c.policy.downlinkOnly);
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

Error Instance::Start() {
  std::lock_guard lock(impl_->lifeMu);
  if (impl_->closed) return Error::New("instance closed");
  if (impl_->io) return Error::New("instance already started");
  impl_->io = std::make_unique<asio::io_context>(1);
  impl_->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->io->get_executor());
  if (impl_->config->tun) {
    if (Error e = impl_->startTun()) return e;
  }
  asio::io_context* io = impl_->io.get();
  impl_->worker = std::thread([io] { io->run(); });
  impl_->running = true;
  return {};
}

Error Instance::Impl::close(bool keepBlock) {
  std::unique_ptr<HostWatch> stopping;
  {
    std::lock_guard lock(lifeMu);
    if (closed) return {};
    closed = true;
    stopping = std::move(watch);
  }
  life.Cancel();
  // A heal under way sees `closed` and gives up; no other starts.
  stopping.reset();
  std::lock_guard lock(lifeMu);
  shutdown(keepBlock);
  return {};
}

Error Instance::Close() { return impl_->close(false); }

Error Instance::CloseKeepingBlock() { return impl_->close(true); }

bool Instance::IsRunning() const { return impl_->running; }

const Stats* Instance::stats() const { return impl_->stats.get(); }

VersionNumbers Version() { return {0, 1, 0}; }
std::string Name() { return "Orvanta Core"; }

}  // namespace orv::engine
