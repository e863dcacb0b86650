// A byte stream inside the engine (a TCP socket, a TLS session, a VLESS
// session, the caller's end of a Dial). Every operation reports its error as
// a value; nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <type_traits>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace orv::engine {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

// A socket's system handle as the engine passes it around. Windows' SOCKET is
// pointer-sized, but its values fit in 32 bits (kept so for 32-bit
// interoperability), so one int type serves every system.
template <class Socket>
int SocketHandleOf(Socket& socket) {
  return static_cast<int>(socket.native_handle());
}

// The native socket beneath a stream, for moving bytes in the kernel
// (kernel_copy.h). Its descriptor is non-blocking.
class NativeSocket {
 public:
  virtual ~NativeSocket() = default;
  virtual int Handle() = 0;  // -1 once closed
  // Complete when the socket has bytes (or its end) to read, or room to write.
  virtual asio::awaitable<std::error_code> WaitReadable() = 0;
  virtual asio::awaitable<std::error_code> WaitWritable() = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; asio::error::eof at the end of the stream.
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Completes when ReadSome would not wait for the network (bytes at hand,
  // the end, or an error), so that a caller can wait holding no buffer.
  // Streams that cannot tell complete at once.
  virtual asio::awaitable<std::error_code> WaitReadable() { co_return std::error_code{}; }
  // Writes the whole buffer.
  virtual asio::awaitable<std::error_code> Write(asio::const_buffer buf) = 0;
  // Ends the sending direction; reading goes on.
  virtual asio::awaitable<void> ShutdownWrite() = 0;
  // Ends both directions at once; pending operations complete with an error.
  virtual void Close() = 0;
  // Ends the stream as broken: a TCP connection beneath is reset rather
  // than closed, so a reset seen on one side of a relay reaches the other.
  virtual void Abort() { Close(); }

  // Once reading (or writing) this stream passes bytes unchanged to the
  // socket beneath (nothing left to prepend or strip), that socket; else
  // null. The relay may then move bytes between two such sockets in the
  // kernel, and reports them here so that counting layers still count.
  virtual NativeSocket* ReadPassthrough() { return nullptr; }
  virtual NativeSocket* WritePassthrough() { return nullptr; }
  virtual void PassedRead(std::size_t) {}
  virtual void PassedWritten(std::size_t) {}
};

using StreamPtr = std::unique_ptr<Stream>;

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A stream over any connected Asio stream socket.
template <class Socket>
class SocketStream : public Stream, private NativeSocket {
 public:
  explicit SocketStream(Socket s) : socket_(std::move(s)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
    co_return IoResult{ec, n};
  }
  asio::awaitable<std::error_code> WaitReadable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, kNoThrow);
    co_return ec;
  }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(socket_, buf, kNoThrow);
    co_return ec;
  }
  asio::awaitable<void> ShutdownWrite() override {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
    co_return;
  }
  void Close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }
  void Abort() override {
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      std::error_code ignored;
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    Close();
  }
  NativeSocket* ReadPassthrough() override { return native(); }
  NativeSocket* WritePassthrough() override { return native(); }
  Socket& socket() { return socket_; }

 private:
  NativeSocket* native() {
    if (!nonBlocking_) {
      std::error_code ec;
      socket_.native_non_blocking(true, ec);
      if (ec) return nullptr;
      nonBlocking_ = true;
    }
    return this;
  }
  int Handle() override { return socket_.is_open() ? SocketHandleOf(socket_) : -1; }
  asio::awaitable<std::error_code> WaitWritable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_write, kNoThrow);
    co_return ec;
  }

  Socket socket_;
  bool nonBlocking_ = false;
};

}  // namespace orv::engine
