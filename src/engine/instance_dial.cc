// Dial, DialPacket and ExchangeDns: the caller's thread hands the work to the
// instance's worker and waits for its outcome, no longer than its context
// allows.
#include <asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <optional>

#include "engine/transport/datagram_stream.h"
#include "engine/instance_impl.h"
#include "engine/transport/local_pair.h"
#include "engine/outbounds/dns_outbound.h"

namespace orv::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

// Where the worker's outcome meets its caller. The worker fills it; the caller
// may give up first (deadline), and then the worker keeps what it made (and
// closes it).
template <class T>
struct Waiter {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::optional<T> value;
  Error err;

  void Fail(Error e) {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
  // False when the caller has gone.
  bool Deliver(T v) {
    std::lock_guard lock(mu);
    if (abandoned || done) return false;
    done = true;
    value = std::move(v);
    cv.notify_all();
    return true;
  }
};

// Fails the waiter if the coroutine ends (or is destroyed by Close) before
// answering.
template <class T>
struct WaiterGuard {
  std::shared_ptr<Waiter<T>> w;
  ~WaiterGuard() { w->Fail(Error::New("instance closed")); }
};

template <class T>
Result<T> awaitOutcome(const Context& ctx, Waiter<T>& w, Clock::time_point deadline, const std::atomic<bool>& running) {
  auto reg = ctx.OnCancel([&w] {
    std::lock_guard lock(w.mu);
    w.cv.notify_all();
  });
  std::unique_lock lock(w.mu);
  for (;;) {
    if (w.done) break;
    if (Error e = ctx.Err()) {
      w.abandoned = true;
      return e;
    }
    // Close may drop the work before it ever ran.
    if (!running) {
      w.abandoned = true;
      return Error::New("instance closed");
    }
    w.cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    if (!w.done && Clock::now() >= deadline) {
      w.abandoned = true;
      return ErrDeadlineExceeded;
    }
  }
  if (w.err) return w.err;
  return std::move(*w.value);
}

asio::awaitable<void> dialAndRelay(Instance::Impl& impl, Destination dest, std::shared_ptr<Waiter<int>> waiter,
                                   Clock::time_point deadline) {
  WaiterGuard<int> guard{waiter};
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  timer.expires_at(deadline);
  auto raced = co_await (impl.open(dest, false) || timer.async_wait(kNoThrow));
  if (raced.index() == 1) {
    waiter->Fail(Error::New("dial " + dest.Address() + ": timed out"));
    co_return;
  }
  auto& opened = std::get<0>(raced);
  if (!opened) {
    impl.log.Info("dial " + dest.Address() + ": " + opened.error().message());
    waiter->Fail(opened.error());
    co_return;
  }
  StreamPtr remote = std::move(*opened);
  bool packet = dest.network == kNetUdp;
  auto pair = MakeLocalPair(packet, ex);
  if (!pair) {
    waiter->Fail(pair.error());
    remote->Close();
    co_return;
  }
  if (!waiter->Deliver(pair->callerFd)) {
    CloseCallerEnd(pair->callerFd);
    remote->Close();
    co_return;
  }
  RelayLimits limits = impl.limits;
  if (packet) {
    limits.bufferSize = kMaxDatagram;
    limits.inKernel = false;
  }
  co_await Relay(*pair->local, *remote, limits);
  pair->local->Close();
  remote->Close();
}

}  // namespace

Result<Connection> Instance::dial(const Context& ctx, std::string_view destination, unsigned network) {
  auto dest = Destination::Parse(destination);
  if (!dest) return dest.error();
  if (dest->network != network) {
    return Error::New("destination " + std::string(destination) +
                      (network == kNetTcp ? ": Dial opens tcp connections (DialPacket carries udp)"
                                          : ": DialPacket carries udp only"));
  }
  auto waiter = std::make_shared<Waiter<int>>();
  auto deadline = ctx.Deadline().value_or(Clock::now() + std::chrono::seconds(impl_->config->policy.handshake));
  {
    std::lock_guard lock(impl_->lifeMu);
    if (!impl_->running) return Error::New("instance is not running");
    asio::co_spawn(*impl_->io, dialAndRelay(*impl_, std::move(*dest), waiter, deadline), asio::detached);
  }
  auto fd = awaitOutcome(ctx, *waiter, deadline, impl_->running);
  if (!fd) return fd.error();
  return Connection(*fd);
}

Result<Connection> Instance::Dial(const Context& ctx, std::string_view destination) {
  return dial(ctx, destination, kNetTcp);
}

Result<Connection> Instance::DialPacket(const Context& ctx, std::string_view destination) {
  return dial(ctx, destination, kNetUdp);
}

Result<std::string> Instance::ExchangeDns(const Context& ctx, std::string_view query) {
  DnsOutbound* dns = impl_->dnsOutbound();
  if (!dns) return Error::New("no dns outbound");
  auto waiter = std::make_shared<Waiter<std::string>>();
  auto deadline = ctx.Deadline().value_or(Clock::now() + DnsOutbound::kExchangeTime);
  {
    std::lock_guard lock(impl_->lifeMu);
    if (!impl_->running) return Error::New("instance is not running");
    asio::co_spawn(
        *impl_->io,
        [](DnsOutbound& out, std::string q, std::shared_ptr<Waiter<std::string>> w) -> asio::awaitable<void> {
          WaiterGuard<std::string> guard{w};
          auto answer = co_await out.Exchange(std::move(q));
          if (answer) w->Deliver(std::move(*answer));
          else w->Fail(answer.error());
        }(*dns, std::string(query), waiter),
        asio::detached);
  }
  return awaitOutcome(ctx, *waiter, deadline, impl_->running);
}

}  // namespace orv::engine
