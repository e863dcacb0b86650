#include "engine/transport/h2_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/transport/async_signal.h"
#include "engine/transport/byte_queue.h"

namespace orv::engine {
namespace {

using namespace h2;

constexpr std::uint32_t kStreamId = 1;
// How much the server may send ahead of our reading: what one stalled
// connection may hold in memory, and enough to keep a fast link busy.
constexpr std::uint32_t kWindow = 2u << 20;
constexpr std::size_t kWriteChunk = 256 * 1024;  // frames handed to the stream beneath at once

std::error_code protocolError() { return asio::error::make_error_code(asio::error::invalid_argument); }

std::string describe(std::error_code ec) {
  if (ec == asio::error::eof) return "the server closed the connection";
  if (ec == protocolError()) return "the server broke the protocol";
  return ec.message();
}

std::uint32_t be32(std::string_view p) {
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reading and writing share the connection: whichever of them needs frames
// from the server (data to return, or window to write into) reads them, and
// the other waits for `changed_`. Everything runs on the instance's thread.
class H2Stream : public Stream {
 public:
  H2Stream(StreamPtr inner, const asio::any_io_executor& ex) : inner_(std::move(inner)), changed_(ex), gate_(ex) {}

  asio::awaitable<Error> Open(const Request& request) {
    std::string out(kPreface);
    AppendSettings(out, {{kEnablePush, 0}, {kHeaderTableSize, 0}, {kInitialWindowSize, kWindow}});
    AppendWindowUpdate(out, 0, static_cast<std::uint32_t>(kWindow - kDefaultWindow));
    std::string block = RequestHeaderBlock(request);
    if (block.size() > kDefaultMaxFrame) co_return Error::New("http/2: the request's headers are too long");
    AppendFrameHeader(out, static_cast<std::uint32_t>(block.size()), kHeaders, kEndHeaders, kStreamId);
    out += block;
    if (auto ec = co_await send(out)) co_return Error::New("http/2: " + describe(ec));
    // A refusal may come with the stream's reset right behind it: the status
    // read first is the one that says why.
    while (!status_) {
      if (auto ec = co_await pump(); ec && !status_) co_return Error::New("http/2: " + describe(ec));
    }
    if (*status_ < 0) co_return Error::New("http/2: the server's answer has no status we can read");
    if (*status_ != 200) co_return Error::New("http/2: the server answered status " + std::to_string(*status_));
    co_return Error();
  }

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      if (!data_.empty()) {
        std::size_t n = std::min(buf.size(), data_.size());
        std::memcpy(buf.data(), data_.data(), n);
        data_.consume(n);
        unacked_ += n;
        if (unacked_ >= kWindow / 4 && !ended_) {
          AppendWindowUpdate(control_, 0, unacked_);
          AppendWindowUpdate(control_, kStreamId, unacked_);
          unacked_ = 0;
          co_await flushControl();
        }
        co_return IoResult{{}, n};
      }
      if (ended_) co_return IoResult{asio::error::eof, 0};
      if (failure_) co_return IoResult{failure_, 0};
      if (pumping_) {
        co_await changed_.Wait();
      } else {
        co_await pump();
      }
    }
  }

  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    for (std::size_t left = buf.size(); left > 0;) {
      if (failure_) co_return failure_;
      if (sentEnd_) co_return asio::error::make_error_code(asio::error::broken_pipe);
      std::int64_t window = std::min(sendConn_, sendStream_);
      if (window <= 0) {
        if (pumping_) {
          co_await changed_.Wait();
        } else {
          co_await pump();
        }
        continue;
      }
      std::size_t n = std::min({left, static_cast<std::size_t>(window), kWriteChunk});
      out_.clear();
      for (std::size_t done = 0; done < n;) {
        std::size_t f = std::min<std::size_t>(n - done, peerMaxFrame_);
        AppendFrameHeader(out_, static_cast<std::uint32_t>(f), kData, 0, kStreamId);
        out_.append(p + done, f);
        done += f;
      }
      sendConn_ -= static_cast<std::int64_t>(n);
      sendStream_ -= static_cast<std::int64_t>(n);
      if (auto ec = co_await send(out_)) co_return ec;
      p += n;
      left -= n;
    }
    co_return std::error_code{};
  }

  // The request body ends; the answer goes on.
  asio::awaitable<void> ShutdownWrite() override {
    if (sentEnd_ || failure_) co_return;
    sentEnd_ = true;
    std::string end;
    AppendFrameHeader(end, 0, kData, kEndStream, kStreamId);
    co_await send(end);
  }
  void Close() override {
    if (!failure_) failure_ = asio::error::operation_aborted;
    inner_->Close();
    changed_.Notify();
  }
  void Abort() override {
    if (!failure_) failure_ = asio::error::operation_aborted;
    inner_->Abort();
    changed_.Notify();
  }

 private:
  // Reads from the connection once and handles every whole frame read.
  asio::awaitable<std::error_code> pump() {
    pumping_ = true;
    IoResult r = co_await inner_->ReadSome(in_.space(64 * 1024));
    pumping_ = false;
    if (r.ec) {
      if (!failure_) failure_ = r.ec;
    } else {
      in_.commit(r.n);
      if (auto ec = parse(); ec && !failure_) failure_ = ec;
    }
    changed_.Notify();
    co_await flushControl();
    co_return failure_;
  }

  std::error_code parse() {
    while (in_.size() >= kFrameHeaderSize) {
      FrameHeader h = ParseFrameHeader(in_.data());
      if (h.length > kDefaultMaxFrame) return protocolError();
      if (in_.size() < kFrameHeaderSize + h.length) break;
      std::error_code ec = handle(h, std::string_view(in_.data() + kFrameHeaderSize, h.length));
      in_.consume(kFrameHeaderSize + h.length);
      if (ec) return ec;
    }
    return {};
  }

  std::error_code handle(const FrameHeader& h, std::string_view payload) {
    if (inBlock_ && h.type != kContinuation) return protocolError();
    switch (h.type) {
      case kData: {
        auto body = Unpadded(h, payload);
        if (h.stream != kStreamId || !body || !status_) return protocolError();
        unacked_ += static_cast<std::uint32_t>(h.length - body->size());  // padding is returned with the data
        data_.append(body->data(), body->size());
        if (h.flags & kEndStream) ended_ = true;
        return {};
      }
      case kHeaders:
      case kContinuation: {
        if (h.stream != kStreamId || (h.type == kContinuation && !inBlock_)) return protocolError();
        if (h.type == kHeaders) {
          auto fragment = Unpadded(h, payload);
          if (!fragment) return protocolError();
          block_.assign(*fragment);
          blockEndsStream_ = h.flags & kEndStream;
        } else {
          block_.append(payload);
        }
        inBlock_ = !(h.flags & kEndHeaders);
        if (inBlock_) return {};
        if (!status_) status_ = ResponseStatus(block_).value_or(-1);  // later blocks are trailers
        block_.clear();
        if (blockEndsStream_) ended_ = true;
        return {};
      }
      case kRstStream:
        return h.stream == kStreamId ? asio::error::make_error_code(asio::error::connection_reset) : std::error_code{};
      case kSettings:
        if (h.flags & kAck) return {};
        if (h.stream != 0 || payload.size() % 6 != 0) return protocolError();
        for (std::size_t at = 0; at < payload.size(); at += 6) {
          unsigned id = static_cast<std::uint8_t>(payload[at]) << 8 | static_cast<std::uint8_t>(payload[at + 1]);
          std::uint32_t value = be32(payload.substr(at + 2, 4));
          if (id == kInitialWindowSize) {
            if (value > 0x7fffffff) return protocolError();
            sendStream_ += static_cast<std::int64_t>(value) - peerInitialWindow_;
            peerInitialWindow_ = value;
          } else if (id == kMaxFrameSize) {
            if (value < kDefaultMaxFrame || value > 0xffffff) return protocolError();
            peerMaxFrame_ = value;
          }
        }
        AppendFrameHeader(control_, 0, kSettings, kAck, 0);
        return {};
      case kPing:
        if (payload.size() != 8) return protocolError();
        if (!(h.flags & kAck)) {
          AppendFrameHeader(control_, 8, kPing, kAck, 0);
          control_.append(payload);
        }
        return {};
      case kGoAway:
        if (payload.size() < 8) return protocolError();
        // Streams up to the last one named still finish.
        return (be32(payload) & 0x7fffffff) < kStreamId ? asio::error::make_error_code(asio::error::connection_aborted)
                                                         : std::error_code{};
      case kWindowUpdate: {
        if (payload.size() != 4) return protocolError();
        std::uint32_t increment = be32(payload) & 0x7fffffff;
        if (increment == 0) return protocolError();
        if (h.stream == 0) sendConn_ += increment;
        else if (h.stream == kStreamId) sendStream_ += increment;
        return {};
      }
      case kPushPromise:
        return protocolError();  // refused in our settings
      default:
        return {};  // priority and frame types we do not know
    }
  }

  // Writes `bytes` (may be empty) after any control frames waiting.
  asio::awaitable<std::error_code> send(const std::string& bytes) {
    co_await gate_.Enter();
    std::error_code ec;
    while (!ec && !control_.empty()) {
      std::string control = std::move(control_);
      control_.clear();
      ec = co_await inner_->Write(asio::buffer(control));
    }
    if (!ec && !bytes.empty()) ec = co_await inner_->Write(asio::buffer(bytes));
    while (!ec && !control_.empty()) {
      std::string control = std::move(control_);
      control_.clear();
      ec = co_await inner_->Write(asio::buffer(control));
    }
    gate_.Leave();
    co_return ec;
  }

  // A writer holding the gate sends the control frames when it is done.
  asio::awaitable<void> flushControl() {
    if (control_.empty() || gate_.Busy() || failure_) co_return;
    co_await send({});
  }

  StreamPtr inner_;
  ByteQueue in_;     // read from the connection, not yet parsed
  ByteQueue data_;   // the answer's body, not yet read
  std::string block_;  // a header block across HEADERS and CONTINUATION frames
  bool inBlock_ = false;
  bool blockEndsStream_ = false;
  std::optional<int> status_;  // the answer's; -1 when unreadable
  bool ended_ = false;         // the answer's body is complete
  bool sentEnd_ = false;       // our request body is complete
  std::error_code failure_;    // the connection or the stream failed (or was closed)
  std::uint32_t unacked_ = 0;  // bytes read and not yet given back to the server's window
  std::int64_t sendConn_ = kDefaultWindow;
  std::int64_t sendStream_ = kDefaultWindow;
  std::int64_t peerInitialWindow_ = kDefaultWindow;
  std::uint32_t peerMaxFrame_ = kDefaultMaxFrame;
  std::string control_;  // frames the protocol asks us to send (acks, window updates)
  std::string out_;      // the frames being written
  bool pumping_ = false;  // a read from the connection is under way
  AsyncSignal changed_;   // new frames were handled, or the stream failed
  WriteGate gate_;        // one write on the connection at a time
};

}  // namespace

asio::awaitable<Result<StreamPtr>> H2Connect(StreamPtr inner, Request request) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<H2Stream>(std::move(inner), ex);
  if (Error e = co_await stream->Open(request)) {
    stream->Close();
    co_return e;
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace orv::engine
