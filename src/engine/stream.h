// A byte stream inside the engine (a TCP socket, a TLS session, a VLESS
// session, the caller's end of a Dial). Every operation reports its error as
// a value; nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace orv::engine {

struct IoResult {
  std::error_code ec;
  std::size_t n = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; asio::error::eof at the end of the stream.
  virtual asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes the whole buffer.
  virtual asio::awaitable<std::error_code> Write(asio::const_buffer buf) = 0;
  // Ends the sending direction; reading goes on.
  virtual asio::awaitable<void> ShutdownWrite() = 0;
  // Ends both directions at once; pending operations complete with an error.
  virtual void Close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A stream over any connected Asio stream socket.
template <class Socket>
class SocketStream : public Stream {
 public:
  explicit SocketStream(Socket s) : socket_(std::move(s)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_read_some(buf, kNoThrow);
    co_return IoResult{ec, n};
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
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
};

}  // namespace orv::engine
