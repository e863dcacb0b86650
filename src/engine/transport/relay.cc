#include "engine/transport/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "engine/transport/kernel_copy.h"

namespace orv::engine {
namespace {

using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

// Shared by the three coroutines of one relay; they all run on one strand of
// execution (the instance's thread), so nothing here needs a lock.
struct RelayState {
  SteadyClock::time_point deadline;  // when the watchdog closes both sides
  std::chrono::seconds idle;
  int open = 2;                           // directions still running
  asio::steady_timer* timer = nullptr;    // the watchdog's, while it waits
  bool rearm = false;                     // the deadline moved earlier
};

void moveDeadlineEarlier(RelayState& st, SteadyClock::time_point t) {
  if (t >= st.deadline) return;
  st.deadline = t;
  st.rearm = true;
  if (st.timer) st.timer->cancel();
}

enum class Ended { kEnd, kError, kNoKernelPath };

// Moves bytes from `in` to `out` through `pipe` until the stream ends or
// fails. kNoKernelPath: the sockets refused the very first move (nothing was
// taken), so the caller may copy through user space instead.
asio::awaitable<Ended> moveInKernel(Stream& from, Stream& to, NativeSocket& in, NativeSocket& out, KernelPipe& pipe,
                                    RelayState& st) {
  bool moved = false;
  for (;;) {
    KernelMove got = pipe.Fill(in.Handle(), pipe.Capacity());
    if (got.ec == std::errc::operation_would_block) {
      if (co_await in.WaitReadable()) co_return Ended::kError;
      continue;
    }
    if (got.ec) co_return !moved && got.ec == std::errc::invalid_argument ? Ended::kNoKernelPath : Ended::kError;
    if (got.n == 0) co_return Ended::kEnd;
    moved = true;
    from.PassedRead(got.n);
    for (std::size_t left = got.n; left > 0;) {
      KernelMove put = pipe.Drain(out.Handle(), left);
      if (put.ec == std::errc::operation_would_block) {
        if (co_await out.WaitWritable()) co_return Ended::kError;
        continue;
      }
      if (put.ec) co_return Ended::kError;
      left -= put.n;
      to.PassedWritten(put.n);
    }
    st.deadline = SteadyClock::now() + st.idle;
  }
}

asio::awaitable<void> copy(Stream& from, Stream& to, RelayState& st, std::chrono::seconds remainder,
                           const RelayLimits& limits) {
  bool kernel = limits.inKernel;
  std::unique_ptr<char[]> buf;
  Ended how;
  for (;;) {
    // Once both sides carry bytes unchanged (headers done), the kernel moves them.
    NativeSocket* in = kernel ? from.ReadPassthrough() : nullptr;
    NativeSocket* out = in ? to.WritePassthrough() : nullptr;
    if (out) {
      auto pipe = KernelPipe::Open();
      if (pipe) {
        buf.reset();
        how = co_await moveInKernel(from, to, *in, *out, *pipe, st);
        if (how != Ended::kNoKernelPath) break;
      }
      kernel = false;
    }
    if (!buf) buf = std::make_unique<char[]>(limits.bufferSize);
    IoResult r = co_await from.ReadSome(asio::buffer(buf.get(), limits.bufferSize));
    if (r.n > 0) {
      if (co_await to.Write(asio::buffer(buf.get(), r.n))) {
        how = Ended::kError;
        break;
      }
      st.deadline = SteadyClock::now() + st.idle;
    }
    if (r.ec) {
      how = r.ec == asio::error::eof ? Ended::kEnd : Ended::kError;
      break;
    }
  }
  if (how == Ended::kEnd) {
    co_await to.ShutdownWrite();
    // The other direction may stay silent no longer than its own limit.
    if (--st.open > 0) {
      st.idle = std::min(st.idle, remainder);
      moveDeadlineEarlier(st, SteadyClock::now() + st.idle);
    }
    co_return;
  }
  // An error on either side ends the whole connection, as a reset: the
  // side that failed is gone, and the other learns it was not a clean end.
  st.open = 0;
  from.Abort();
  to.Abort();
}

asio::awaitable<void> watchdog(Stream& a, Stream& b, RelayState& st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  st.timer = &timer;
  for (;;) {
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
    timer.expires_at(st.deadline);
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec && !st.rearm) break;  // the relay finished first
    st.rearm = false;
    if (!ec && SteadyClock::now() >= st.deadline) {
      st.timer = nullptr;
      a.Close();
      b.Close();
      co_return;
    }
  }
  st.timer = nullptr;
}

}  // namespace

asio::awaitable<void> Relay(Stream& client, Stream& remote, RelayLimits limits) {
  RelayState st{SteadyClock::now() + limits.idle, limits.idle};
  co_await ((copy(client, remote, st, limits.downlinkOnly, limits) &&
             copy(remote, client, st, limits.uplinkOnly, limits)) ||
            watchdog(client, remote, st));
}

}  // namespace orv::engine
