// Streams that carry whole datagrams: each Write sends one, each ReadSome
// yields one. This is the shape of every stream opened for a "udp:"
// destination (a connected UDP socket, the caller's end of DialPacket, the
// VLESS UDP command, the dns outbound's sessions).
#pragma once

#include "engine/transport/stream.h"

namespace orv::engine {

// Room for the largest datagram any of them carries (VLESS frames have a
// 16-bit length); a smaller read buffer would cut packets.
inline constexpr std::size_t kMaxDatagram = 65535;

// A connected UDP socket.
class UdpStream : public Stream {
 public:
  explicit UdpStream(asio::ip::udp::socket s) : socket_(std::move(s)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await socket_.async_receive(buf, kNoThrow);
    co_return IoResult{ec, n};
  }
  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await socket_.async_send(buf, kNoThrow);
    co_return ec;
  }
  // UDP has no end of stream; the relay's limits end the flow.
  asio::awaitable<void> ShutdownWrite() override { co_return; }
  void Close() override {
    std::error_code ignored;
    socket_.close(ignored);
  }

 private:
  asio::ip::udp::socket socket_;
};

// Reads exactly buf.size() bytes from a byte stream; eof only when the stream
// ended before the first byte.
inline asio::awaitable<std::error_code> ReadExactly(Stream& s, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    IoResult r = co_await s.ReadSome(asio::buffer(static_cast<char*>(buf.data()) + got, buf.size() - got));
    got += r.n;
    if (r.ec && got < buf.size()) {
      co_return (r.ec == asio::error::eof && got > 0) ? asio::error::make_error_code(asio::error::connection_reset) : r.ec;
    }
  }
  co_return std::error_code{};
}

}  // namespace orv::engine
