// The streams an instance has open to its nodes (its proxy outbounds), so
// that a heal can end them all at once: each is a wrapper that enters the
// set when made and leaves it when destroyed. The instance's worker alone
// touches them, so there is no lock.
#pragma once

#include <set>

#include "engine/transport/stream.h"

namespace orv::engine {

class NodeStreams {
 public:
  StreamPtr Track(StreamPtr inner);
  // Aborts every tracked stream (each relay then ends its connection as a
  // reset, so the app on the other side learns at once); how many.
  std::size_t AbortAll();

 private:
  class Tracked;
  std::set<Tracked*> open_;
};

class NodeStreams::Tracked : public Stream {
 public:
  Tracked(StreamPtr inner, std::set<Tracked*>& open) : inner_(std::move(inner)), open_(open) { open_.insert(this); }
  ~Tracked() override { open_.erase(this); }
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override { co_return co_await inner_->ReadSome(buf); }
  asio::awaitable<std::error_code> WaitReadable() override { co_return co_await inner_->WaitReadable(); }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override { co_return co_await inner_->Write(buf); }
  asio::awaitable<void> ShutdownWrite() override { co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  NativeSocket* ReadPassthrough() override { return inner_->ReadPassthrough(); }
  NativeSocket* WritePassthrough() override { return inner_->WritePassthrough(); }
  void PassedRead(std::size_t n) override { inner_->PassedRead(n); }
  void PassedWritten(std::size_t n) override { inner_->PassedWritten(n); }

 private:
  StreamPtr inner_;
  std::set<Tracked*>& open_;
};

inline StreamPtr NodeStreams::Track(StreamPtr inner) { return std::make_unique<Tracked>(std::move(inner), open_); }

inline std::size_t NodeStreams::AbortAll() {
  // Each is counted once: an aborted stream leaves the set now (its relay
  // destroys it later, on the worker).
  std::set<Tracked*> now;
  now.swap(open_);
  for (Tracked* t : now) t->Abort();
  return now.size();
}

}  // namespace orv::engine
