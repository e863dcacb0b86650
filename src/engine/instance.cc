// Instance: building, starting and closing. One io_context and one worker
// thread per instance; the dial paths are in instance_dial.cc.
#include <cstdlib>

#include "base/quote.h"
#include "engine/counting_stream.h"
#include "engine/geodata.h"
#include "engine/instance_impl.h"

namespace orv::engine {

asio::awaitable<Result<StreamPtr>> Instance::Impl::open(const Destination& dest, bool fromDns) {
  RouteQuery q{&dest, {}, fromDns && config->dns ? config->dns->tag : std::string()};
  auto index = router->Match(q);
  if (!index && router->ResolveOnMiss() && !dest.ip) {
    auto addrs = co_await resolver.Resolve(dest.host, Families{});
    if (addrs) {
      q.resolved = *addrs;
      index = router->Match(q);
    }
  }
  std::size_t i = index.value_or(0);
  if (fromDns && std::holds_alternative<DnsOutboundSettings>(config->outbounds[i].settings)) {
    co_return Error::New("dns: the query to " + dest.Address() + " is routed back to dns outbound " +
                         GoQuote(config->outbounds[i].tag));
  }
  auto stream = co_await outbounds[i]->Dial(dest);
  if (!stream) co_return stream.error();
  if (counters[i].uplink || counters[i].downlink) {
    co_return StreamPtr(std::make_unique<CountingStream>(std::move(*stream), counters[i].uplink, counters[i].downlink));
  }
  co_return std::move(*stream);
}

void Instance::Impl::shutdown() {
  running = false;
  if (work) work.reset();
  if (io) io->stop();
  if (worker.joinable()) worker.join();
  io.reset();
  tun.reset();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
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
  impl->limits.idle = std::chrono::seconds(c.policy.connIdle);
  impl->limits.uplinkOnly = std::chrono::seconds(c.policy.uplinkOnly);
  impl->limits.downlinkOnly = std::chrono::seconds(c.policy.downlinkOnly);
  return std::unique_ptr<Instance>(new Instance(std::move(impl)));
}

Error Instance::Start() {
  std::lock_guard lock(impl_->lifeMu);
  if (impl_->closed) return Error::New("instance closed");
  if (impl_->io) return Error::New("instance already started");
  const Config& c = *impl_->config;
  if (c.tun) {
    const char* handed = std::getenv(kTunFdEnv);
    if (handed && *handed) {
      char* end = nullptr;
      long fd = std::strtol(handed, &end, 10);
      if (*end != '\0' || fd <= 0 || fd > 1 << 30) return Error::New(std::string("tun: bad descriptor ") + GoQuote(handed));
      impl_->tun = TunDevice::Adopt(static_cast<int>(fd), c.tun->name);
    } else {
      auto dev = TunDevice::Open(*c.tun);
      if (!dev) return dev.error();
      impl_->tun = std::move(*dev);
    }
    impl_->log.Info("tun: adapter " + impl_->tun->name() + " is up");
  }
  impl_->io = std::make_unique<asio::io_context>(1);
  impl_->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(impl_->io->get_executor());
  asio::io_context* io = impl_->io.get();
  impl_->worker = std::thread([io] { io->run(); });
  impl_->running = true;
  return {};
}

Error Instance::Close() {
  std::lock_guard lock(impl_->lifeMu);
  if (impl_->closed) return {};
  impl_->closed = true;
  impl_->shutdown();
  return {};
}

bool Instance::IsRunning() const { return impl_->running; }

const Stats* Instance::stats() const { return impl_->stats.get(); }

VersionNumbers Version() { return {0, 1, 0}; }
std::string Name() { return "Orvanta Core"; }

}  // namespace orv::engine
