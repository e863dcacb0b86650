#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/tun/packet_port.h"
#include "engine/transport/stream.h"

namespace orv::engine {
namespace {

// The kernel's virtio_net_hdr, which goes before each packet of an adapter
// made with IFF_VNET_HDR (its own header does not compile as C++). Only the
// flags are read here; the rest goes back as it came.
struct VirtioNetHeader {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t headerLength, gsoSize, checksumStart, checksumOffset;
};
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
static_assert(sizeof(VirtioNetHeader) == std::tuple_size_v<decltype(PacketOffload::adapterHeader)>);

class DescriptorPacketPort : public PacketPort {
 public:
  DescriptorPacketPort(const asio::any_io_executor& ex, int fd, bool offloadHeader)
      : descriptor_(ex, fd), fd_(fd), headerSize_(offloadHeader ? sizeof(VirtioNetHeader) : 0) {}
  ~DescriptorPacketPort() override {
    // The adapter closes its own descriptor.
    descriptor_.release();
  }

  asio::awaitable<Result<ReadPacket>> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed_) co_return Error::New("packet port closed");
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > static_cast<ssize_t>(headerSize_)) co_return unwrap(buf.first(static_cast<std::size_t>(n)));
      if (n > 0) continue;  // a description without a packet: nothing to carry
      if (n == 0) co_return Error::New("adapter closed");
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return ErrnoError(errno, "read from adapter");
      auto [ec] = co_await descriptor_.async_wait(asio::posix::stream_descriptor::wait_read, kNoThrow);
      if (ec) co_return Error::New("read from adapter: " + ec.message());
    }
  }

  void Write(std::span<const std::uint8_t> packet, const PacketOffload& offload) override {
    if (closed_) return;
    // One call for the description and the packet, as the adapter takes
    // every write as one packet.
    iovec parts[2] = {{const_cast<std::uint8_t*>(offload.adapterHeader.data()), headerSize_},
                      {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    iovec* first = headerSize_ ? parts : parts + 1;
    int count = headerSize_ ? 2 : 1;
    while (::writev(fd_, first, count) < 0 && errno == EINTR) {
    }
  }

  void Close() override {
    closed_ = true;
    std::error_code ignored;
    descriptor_.cancel(ignored);
  }

 private:
  ReadPacket unwrap(std::span<std::uint8_t> got) const {
    ReadPacket r;
    r.bytes = got.subspan(headerSize_);
    if (headerSize_ == 0) return r;
    std::memcpy(r.offload.adapterHeader.data(), got.data(), headerSize_);
    VirtioNetHeader header;
    std::memcpy(&header, got.data(), headerSize_);
    if (header.flags & kNeedsChecksum) r.offload.checksum = netstack::TransportChecksum::kPseudoHeaderOnly;
    return r;
  }

  asio::posix::stream_descriptor descriptor_;
  int fd_;
  std::size_t headerSize_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<PacketPort> MakeDescriptorPacketPort(const asio::any_io_executor& ex, int fd, bool offloadHeader) {
  return std::make_unique<DescriptorPacketPort>(ex, fd, offloadHeader);
}

}  // namespace orv::engine
