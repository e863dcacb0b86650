#include <cstring>

#include "engine/transport/datagram_stream.h"
#include "engine/outbounds/vless_wire.h"

namespace orv::engine::vless {
namespace {

std::error_code protocolError() { return asio::error::make_error_code(asio::error::invalid_argument); }

class PacketStream : public Stream {
 public:
  PacketStream(StreamPtr inner, std::string header) : inner_(std::move(inner)), header_(std::move(header)) {}

  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    // The server answers only after the first packet (which carries the
    // header), so reading never sends: no write can overlap Write's.
    if (!responseRead_) {
      std::uint8_t head[2];
      if (auto ec = co_await ReadExactly(*inner_, asio::buffer(head))) co_return IoResult{ec, 0};
      if (head[0] != kVersion) co_return IoResult{protocolError(), 0};
      char addons[255];
      if (auto ec = co_await ReadExactly(*inner_, asio::buffer(addons, head[1]))) co_return IoResult{ec, 0};
      responseRead_ = true;
    }
    std::uint8_t len[2];
    if (auto ec = co_await ReadExactly(*inner_, asio::buffer(len))) co_return IoResult{ec, 0};
    std::size_t n = std::size_t(len[0]) << 8 | len[1];
    if (n > buf.size()) co_return IoResult{asio::error::make_error_code(asio::error::message_size), 0};
    if (auto ec = co_await ReadExactly(*inner_, asio::buffer(buf.data(), n))) co_return IoResult{ec, 0};
    co_return IoResult{{}, n};
  }

  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    if (buf.size() > kMaxDatagram) co_return asio::error::make_error_code(asio::error::message_size);
    // Header (first time), length and payload leave in one write.
    std::string out = std::exchange(header_, {});
    out.push_back(static_cast<char>(buf.size() >> 8));
    out.push_back(static_cast<char>(buf.size() & 0xff));
    out.append(static_cast<const char*>(buf.data()), buf.size());
    co_return co_await inner_->Write(asio::buffer(out));
  }
  asio::awaitable<void> ShutdownWrite() override {
    co_await inner_->ShutdownWrite();
  }
  void Close() override { inner_->Close(); }

 private:
  StreamPtr inner_;
  std::string header_;  // not sent yet
  bool responseRead_ = false;
};

}  // namespace

StreamPtr MakePacketStream(StreamPtr transport, std::string header) {
  return std::make_unique<PacketStream>(std::move(transport), std::move(header));
}

}  // namespace orv::engine::vless
