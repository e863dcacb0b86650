#include "engine/tun/fragment_port.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "engine/netstack/fragments.h"

namespace orv::engine {
namespace {

// Confined to the adapter's thread, as every port is.
class FragmentPort : public PacketPort {
 public:
  FragmentPort(std::unique_ptr<PacketPort> inner, std::size_t mtu)
      : inner_(std::move(inner)), mtu_(mtu), nextId_(std::random_device()()) {}

  asio::awaitable<Result<ReadPacket>> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      auto got = co_await inner_->Read(buf);
      if (!got) co_return got;
      switch (reassembler_.Offer(got->bytes, netstack::Reassembler::Clock::now(), whole_)) {
        case netstack::Reassembler::Verdict::kNotFragment:
          co_return got;
        case netstack::Reassembler::Verdict::kComplete:
          // A whole datagram is at most 65,535 bytes past its fixed header,
          // which the read buffer has room for; it goes on as made anew.
          if (whole_.size() > buf.size()) continue;
          std::memcpy(buf.data(), whole_.data(), whole_.size());
          co_return ReadPacket{buf.first(whole_.size()), PacketOffload{}};
        case netstack::Reassembler::Verdict::kHeld:
        case netstack::Reassembler::Verdict::kDropped:
          continue;
      }
    }
  }

  void Write(std::span<const std::uint8_t> packet, const PacketOffload& offload) override {
    bool described = std::any_of(offload.adapterHeader.begin(), offload.adapterHeader.end(),
                                 [](std::uint8_t b) { return b != 0; });
    if (packet.size() <= mtu_ || described) return inner_->Write(packet, offload);
    if (netstack::FragmentPacket(packet, mtu_, nextId_++, pieces_)) return;  // dropped, as a link would
    for (const auto& piece : pieces_) inner_->Write(piece);
  }

  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<PacketPort> inner_;
  std::size_t mtu_;
  std::uint32_t nextId_;
  netstack::Reassembler reassembler_;
  std::vector<std::uint8_t> whole_;                // the datagram last put together
  std::vector<std::vector<std::uint8_t>> pieces_;  // the fragments being written
};

}  // namespace

std::unique_ptr<PacketPort> MakeFragmentPort(std::unique_ptr<PacketPort> inner, std::size_t mtu) {
  return std::make_unique<FragmentPort>(std::move(inner), mtu);
}

}  // namespace orv::engine
