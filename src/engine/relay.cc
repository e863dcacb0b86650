#include "engine/relay.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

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

asio::awaitable<void> copy(Stream& from, Stream& to, RelayState& st, std::chrono::seconds remainder,
                           std::size_t bufferSize) {
  auto buf = std::make_unique<char[]>(bufferSize);
  for (;;) {
    IoResult r = co_await from.ReadSome(asio::buffer(buf.get(), bufferSize));
    if (r.n > 0) {
      if (co_await to.Write(asio::buffer(buf.get(), r.n))) break;
      st.deadline = SteadyClock::now() + st.idle;
    }
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        co_await to.ShutdownWrite();
        // The other direction may stay silent no longer than its own limit.
        if (--st.open > 0) {
          st.idle = std::min(st.idle, remainder);
          moveDeadlineEarlier(st, SteadyClock::now() + st.idle);
        }
        co_return;
      }
      break;
    }
  }
  // An error on either side ends the whole connection.
  st.open = 0;
  from.Close();
  to.Close();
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
  co_await ((copy(client, remote, st, limits.downlinkOnly, limits.bufferSize) &&
             copy(remote, client, st, limits.uplinkOnly, limits.bufferSize)) ||
            watchdog(client, remote, st));
}

}  // namespace orv::engine
