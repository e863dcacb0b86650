// Waiting between coroutines of one stream on the instance's single thread:
// a signal that wakes every waiter, and a gate that lets one writer at a time
// onto the stream beneath (a read may have to answer the peer while a write
// is under way).
#pragma once

#include <asio.hpp>

#include "engine/transport/stream.h"

namespace orv::engine {

class AsyncSignal {
 public:
  explicit AsyncSignal(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  // Completes at the next Notify. The thread is single, so a state checked
  // just before waiting cannot change before the wait begins.
  asio::awaitable<void> Wait() { co_await timer_.async_wait(kNoThrow); }
  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;  // never expires; cancelling it wakes the waiters
};

class WriteGate {
 public:
  explicit WriteGate(const asio::any_io_executor& ex) : freed_(ex) {}
  bool Busy() const { return busy_; }
  asio::awaitable<void> Enter() {
    while (busy_) co_await freed_.Wait();
    busy_ = true;
  }
  void Leave() {
    busy_ = false;
    freed_.Notify();
  }

 private:
  bool busy_ = false;
  AsyncSignal freed_;
};

}  // namespace orv::engine
