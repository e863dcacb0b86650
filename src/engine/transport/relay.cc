#include "engine/transport/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/transport/freed_memory.h"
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

enum class Ended { kIdle, kEnd, kError, kNoKernelPath };

// One burst through `pipe`: moves bytes from `in` to `out` until the socket
// has nothing more to read (kIdle, the pipe drained and empty), the stream
// ends or fails. kNoKernelPath: the sockets refused the first move.
asio::awaitable<Ended> moveInKernel(Stream& from, Stream& to, NativeSocket& in, NativeSocket& out, KernelPipe& pipe,
                                    RelayState& st, bool& moved) {
  for (;;) {
    KernelMove got = pipe.Fill(in.Handle(), pipe.Capacity());
    if (got.ec == std::errc::operation_would_block) co_return Ended::kIdle;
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

BufferPool::Lease takeBuffer(const RelayLimits& limits) {
  if (limits.bufferSize == kRelayBufferBytes) {
    if (auto lease = (limits.buffers ? *limits.buffers : SharedBufferPool()).Take()) return lease;
  }
  return BufferPool::Lease(nullptr, NewRelayBuffer(limits.bufferSize));
}

// One burst through a buffer: reads while reads fill it (more is waiting),
// so a bulk transfer keeps its buffer and a trickle gives a pooled one back
// each time. A buffer of another size (datagrams) stays for the next burst.
asio::awaitable<Ended> copyThroughBuffer(Stream& from, Stream& to, RelayState& st, const RelayLimits& limits,
                                         BufferPool::Lease& buf) {
  if (!buf) buf = takeBuffer(limits);
  if (!buf) co_return Ended::kError;  // out of memory: the connection goes
  for (;;) {
    IoResult r = co_await from.ReadSome(asio::buffer(buf->data(), buf->size()));
    if (r.n > 0) {
      if (co_await to.Write(asio::buffer(buf->data(), r.n))) co_return Ended::kError;
      st.deadline = SteadyClock::now() + st.idle;
    }
    if (r.ec) co_return r.ec == asio::error::eof ? Ended::kEnd : Ended::kError;
    if (r.n < buf->size()) {
      if (limits.bufferSize == kRelayBufferBytes) buf.Release();
      co_return Ended::kIdle;
    }
  }
}

asio::awaitable<void> copy(Stream& from, Stream& to, RelayState& st, std::chrono::seconds remainder,
                           const RelayLimits& limits) {
  bool kernel = limits.inKernel;
  bool moved = false;  // the kernel path has carried bytes
  PipePool& pipes = limits.pipes ? *limits.pipes : SharedPipePool();
  BufferPool::Lease buf;
  Ended how = Ended::kIdle;
  while (how == Ended::kIdle) {
    // Once both sides carry bytes unchanged (headers done), the kernel moves them.
    NativeSocket* in = kernel ? from.ReadPassthrough() : nullptr;
    NativeSocket* out = in ? to.WritePassthrough() : nullptr;
    // Wait holding nothing.
    std::error_code waited;
    if (out) {
      waited = co_await in->WaitReadable();
    } else {
      waited = co_await from.WaitReadable();
    }
    if (waited) {
      how = Ended::kError;
      break;
    }
    if (out) {
      if (PipePool::Lease pipe = pipes.Take()) {
        how = co_await moveInKernel(from, to, *in, *out, *pipe, st, moved);
        if (how == Ended::kError) pipe.Spoil();  // it may still hold bytes
        if (how == Ended::kNoKernelPath) {
          kernel = false;
          how = Ended::kIdle;
        }
        continue;
      }
      // No pipe to spare: this burst goes through a buffer.
    }
    how = co_await copyThroughBuffer(from, to, st, limits, buf);
  }
  buf.Release();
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

// Relays open in the process, and the most since memory was last given back.
std::atomic<std::size_t> liveRelays{0};
std::atomic<std::size_t> peakRelays{0};
std::atomic<bool> returnPending{false};

// A second after most of a burst of connections has closed (so what they
// freed further down has been freed too), free memory goes back to the
// system; otherwise the allocator keeps the burst's peak for good.
asio::awaitable<void> returnMemorySoon() {
  struct Done {
    ~Done() { returnPending = false; }  // also when the executor goes first
  } done;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto [ec] = co_await timer.async_wait(kNoThrow);
  if (!ec) ReturnFreedMemory();
}

// Counts one relay for as long as it runs.
class LiveRelay {
 public:
  explicit LiveRelay(asio::any_io_executor ex) : ex_(std::move(ex)) {
    std::size_t now = ++liveRelays;
    std::size_t peak = peakRelays.load();
    while (now > peak && !peakRelays.compare_exchange_weak(peak, now)) {
    }
  }
  ~LiveRelay() {
    std::size_t now = --liveRelays;
    std::size_t peak = peakRelays.load();
    if (peak < kBurst || now > peak / 4) return;
    if (!peakRelays.compare_exchange_strong(peak, now) || returnPending.exchange(true)) return;
    asio::co_spawn(ex_, returnMemorySoon(), asio::detached);
  }

 private:
  static constexpr std::size_t kBurst = 64;  // fewer connections leave too little to give back
  asio::any_io_executor ex_;
};

PipePool* makePipePool() { return new PipePool(&KernelPipe::Open, KernelPipe::PoolCeiling(), 32); }

BufferPool* makeBufferPool() {
  return new BufferPool([] { return NewRelayBuffer(kRelayBufferBytes); }, SIZE_MAX, 64);
}

}  // namespace

std::unique_ptr<PageBuffer> NewRelayBuffer(std::size_t size) {
  auto buf = std::make_unique<PageBuffer>(size);
  if (!buf->data()) return nullptr;
  return buf;
}

// Never destroyed: a relay on another thread may give back a lease while
// the process exits.
PipePool& SharedPipePool() {
  static PipePool* pool = makePipePool();
  return *pool;
}

BufferPool& SharedBufferPool() {
  static BufferPool* pool = makeBufferPool();
  return *pool;
}

asio::awaitable<void> Relay(Stream& client, Stream& remote, RelayLimits limits) {
  LiveRelay counted(co_await asio::this_coro::executor);
  RelayState st{SteadyClock::now() + limits.idle, limits.idle};
  co_await ((copy(client, remote, st, limits.downlinkOnly, limits) &&
             copy(remote, client, st, limits.uplinkOnly, limits)) ||
            watchdog(client, remote, st));
}

}  // namespace orv::engine
