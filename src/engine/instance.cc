// Instance: one io_context and one worker thread per instance; Dial hands the
// caller one end of a socket pair and relays the other end on that thread.
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/quote.h"
#include "engine/config.h"
#include "engine/counting_stream.h"
#include "engine/engine.h"
#include "engine/engine_log.h"
#include "engine/geodata.h"
#include "engine/inbounds/tun_device.h"
#include "engine/outbounds/outbound.h"
#include "engine/relay.h"
#include "engine/resolver.h"
#include "engine/router.h"
#include "engine/stats.h"

namespace orv::engine {
namespace {

using namespace asio::experimental::awaitable_operators;
using LocalSocket = asio::local::stream_protocol::socket;

// Where a Dial's outcome meets its caller. The dialling coroutine fills it; the
// caller may give up first (deadline), and then the coroutine closes what it
// opened.
struct DialWaiter {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int fd = -1;
  Error err;

  void Fail(Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  // False when the caller has gone; the fd then stays with the coroutine.
  bool Deliver(int f) {
    std::lock_guard lock(mu);
    if (abandoned || done) return false;
    done = true;
    fd = f;
    cv.notify_all();
    return true;
  }
};

// Fails the waiter if the coroutine ends (or is destroyed by Close) before
// answering.
struct WaiterGuard {
  std::shared_ptr<DialWaiter> w;
  ~WaiterGuard() { w->Fail(Error::New("instance closed")); }
};

}  // namespace

struct Instance::Impl {
  std::shared_ptr<const Config> config;
  EngineLog log;
  std::unique_ptr<Stats> stats;  // null without a "stats" member
  Resolver resolver;
  std::unique_ptr<Router> router;
  std::vector<std::unique_ptr<Outbound>> outbounds;  // config order
  struct Counters {
    Counter* uplink = nullptr;
    Counter* downlink = nullptr;
  };
  std::vector<Counters> counters;  // per outbound
  RelayLimits limits;

  // Lifetime: Start creates these, Close destroys them (io first, so every
  // coroutine frame and socket is gone before the outbounds).
  std::mutex lifeMu;  // guards io, worker, tun and closed against Start/Close/Dial
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread worker;
  std::unique_ptr<TunDevice> tun;
  bool closed = false;
  std::atomic<bool> running{false};

  explicit Impl(std::shared_ptr<const Config> c) : config(std::move(c)), resolver(config->dns) {}

  asio::awaitable<Result<StreamPtr>> open(const Destination& dest) {
    RouteQuery q{&dest, {}, {}};
    auto index = router->Match(q);
    if (!index && router->ResolveOnMiss() && !dest.ip) {
      auto addrs = co_await resolver.Resolve(dest.host, Families{});
      if (addrs) {
        q.resolved = *addrs;
        index = router->Match(q);
      }
    }
    std::size_t i = index.value_or(0);
    auto stream = co_await outbounds[i]->Dial(dest);
    if (!stream) co_return stream.error();
    if (counters[i].uplink || counters[i].downlink) {
      co_return StreamPtr(std::make_unique<CountingStream>(std::move(*stream), counters[i].uplink, counters[i].downlink));
    }
    co_return std::move(*stream);
  }

  asio::awaitable<void> dialAndRelay(Destination dest, std::shared_ptr<DialWaiter> waiter, Clock::time_point deadline) {
    WaiterGuard guard{waiter};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_at(deadline);
    auto raced = co_await (open(dest) || timer.async_wait(kNoThrow));
    if (raced.index() == 1) {
      waiter->Fail(Error::New("dial " + dest.Address() + ": timed out"));
      co_return;
    }
    auto& opened = std::get<0>(raced);
    if (!opened) {
      log.Info("dial " + dest.Address() + ": " + opened.error().message());
      waiter->Fail(opened.error());
      co_return;
    }
    StreamPtr remote = std::move(*opened);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      waiter->Fail(ErrnoError(errno, "socketpair"));
      remote->Close();
      co_return;
    }
    std::error_code ec;
    SocketStream<LocalSocket> local(LocalSocket(co_await asio::this_coro::executor));
    local.socket().assign(asio::local::stream_protocol(), pair[1], ec);
    if (ec) ::close(pair[1]);
    if (ec || !waiter->Deliver(pair[0])) {
      ::close(pair[0]);
      remote->Close();
      if (ec) waiter->Fail(Error::New("relay socket: " + ec.message()));
      co_return;
    }
    co_await Relay(local, *remote, limits);
    local.Close();
    remote->Close();
  }

  // Stops the worker and frees every connection. Caller holds lifeMu.
  void shutdown() {
    running = false;
    if (work) work.reset();
    if (io) io->stop();
    if (worker.joinable()) worker.join();
    io.reset();
    tun.reset();
  }
};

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

Result<std::unique_ptr<Instance>> Instance::Create(std::shared_ptr<const Config> config) {
  if (!config) return Error::New("no configuration");
  auto impl = std::make_unique<Impl>(std::move(config));
  const Config& c = *impl->config;
  if (Error e = impl->log.Open(c.log)) return e;
  auto router = Router::Build(c.routing, c.outbounds, AssetDir(), impl->log);
  if (!router) return router.error();
  impl->router = std::move(*router);
  if (c.stats) impl->stats = std::make_unique<Stats>();
  OutboundEnv env{&impl->resolver, &impl->log};
  for (const auto& oc : c.outbounds) {
    auto o = MakeOutbound(oc, env);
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

Result<Connection> Instance::Dial(const Context& ctx, std::string_view destination) {
  auto dest = Destination::Parse(destination);
  if (!dest) return dest.error();
  auto waiter = std::make_shared<DialWaiter>();
  auto deadline = ctx.Deadline().value_or(Clock::now() + std::chrono::seconds(impl_->config->policy.handshake));
  {
    std::lock_guard lock(impl_->lifeMu);
    if (!impl_->running) return Error::New("instance is not running");
    asio::co_spawn(*impl_->io, impl_->dialAndRelay(std::move(*dest), waiter, deadline), asio::detached);
  }
  auto reg = ctx.OnCancel([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->cv.notify_all();
  });
  std::unique_lock lock(waiter->mu);
  for (;;) {
    if (waiter->done) break;
    if (Error e = ctx.Err()) {
      waiter->abandoned = true;
      return e;
    }
    // Close may drop the dial before it ever ran.
    if (!impl_->running) {
      waiter->abandoned = true;
      return Error::New("instance closed");
    }
    waiter->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    if (!waiter->done && Clock::now() >= deadline) {
      waiter->abandoned = true;
      return ErrDeadlineExceeded;
    }
  }
  if (waiter->err) return waiter->err;
  return Connection(waiter->fd);
}

VersionNumbers Version() { return {0, 1, 0}; }
std::string Name() { return "Orvanta Core"; }

}  // namespace orv::engine
