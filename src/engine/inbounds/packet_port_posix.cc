/*
 * Moves packets between an adapter's descriptor and the engine. Reads and writes go straight to
 * the descriptor, and asio serves only to wait until it is readable.
 */
#include <unistd.h>

#include <cerrno>

#include "engine/inbounds/packet_port.h"
#include "engine/stream.h"

namespace orv::engine {
namespace {

class DescriptorPacketPort : public PacketPort {
 public:
  DescriptorPacketPort(const asio::any_io_executor& ex, int fd) : descriptor_(ex, fd), fd_(fd) {}
  ~DescriptorPacketPort() override {
    // The adapter closes its own descriptor.
    descriptor_.release();
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      // Checked on each turn because Close can run during the wait: if the wait had already
      // succeeded, cancel no longer fails it.
      if (closed_) co_return Error::New("packet port closed");
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) co_return static_cast<std::size_t>(n);
      if (n == 0) co_return Error::New("adapter closed");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ErrnoError(errno, "read from adapter");
      auto [ec] = co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
      if (ec) co_return Error::New("read from adapter: " + ec.message());
    }
  }

  void Write(std::span<const std::uint8_t> packet) override {
    if (closed_) return;
    // Only an interrupted write is repeated; any other failure, a full queue (EAGAIN) included,
    // drops the packet.
    while (::write(fd_, packet.data(), packet.size()) < 0 && errno == EINTR) {
    }
  }

  void Close() override {
    closed_ = true;
    std::error_code ignored;
    descriptor_.cancel(ignored);
  }

 private:
  asio::posix::stream_descriptor descriptor_;
  int fd_;
  // A plain flag without a lock, so Read, Write and Close must not run concurrently on different
  // threads.
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<PacketPort> MakeDescriptorPacketPort(const asio::any_io_executor& ex, int fd) {
  return std::make_unique<DescriptorPacketPort>(ex, fd);
}

}  // namespace orv::engine
