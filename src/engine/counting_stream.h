// Counts an outbound's traffic: bytes written are uplink, bytes read downlink.
#pragma once

#include "engine/stats.h"
#include "engine/transport/stream.h"

namespace orv::engine {

class CountingStream : public Stream {
 public:
  // Either counter may be nullptr (that direction is not counted).
  CountingStream(StreamPtr inner, Counter* uplink, Counter* downlink)
      : inner_(std::move(inner)), uplink_(uplink), downlink_(downlink) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    IoResult r = co_await inner_->ReadSome(buf);
    if (downlink_ && r.n > 0) downlink_->Add(static_cast<std::int64_t>(r.n));
    co_return r;
  }
  asio::awaitable<std::error_code> WaitReadable() override { co_return co_await inner_->WaitReadable(); }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    std::error_code ec = co_await inner_->Write(buf);
    if (uplink_ && !ec) uplink_->Add(static_cast<std::int64_t>(buf.size()));
    co_return ec;
  }
  asio::awaitable<void> ShutdownWrite() override { co_await inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  NativeSocket* ReadPassthrough() override { return inner_->ReadPassthrough(); }
  NativeSocket* WritePassthrough() override { return inner_->WritePassthrough(); }
  void PassedRead(std::size_t n) override {
    if (downlink_) downlink_->Add(static_cast<std::int64_t>(n));
    inner_->PassedRead(n);
  }
  void PassedWritten(std::size_t n) override {
    if (uplink_) uplink_->Add(static_cast<std::int64_t>(n));
    inner_->PassedWritten(n);
  }

 private:
  StreamPtr inner_;
  Counter* uplink_;
  Counter* downlink_;
};

}  // namespace orv::engine
