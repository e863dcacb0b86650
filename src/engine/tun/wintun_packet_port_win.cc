#include "engine/tun/wintun_packet_port.h"

#include <cstring>

#include "base/windows_error.h"
#include "engine/transport/stream.h"

namespace orv::engine {
namespace {

class WintunPacketPort : public PacketPort {
 public:
  WintunPacketPort(std::shared_ptr<WintunSession> session, asio::windows::object_handle readable)
      : session_(std::move(session)), readable_(std::move(readable)) {}

  // Wintun offloads nothing: every packet comes and goes whole, with complete
  // checksums, so the default offload description serves both ways.
  asio::awaitable<Result<ReadPacket>> Read(std::span<std::uint8_t> buf) override {
    const WintunLibrary& lib = session_->lib();
    for (;;) {
      if (closed_) co_return Error::New("packet port closed");
      DWORD size = 0;
      BYTE* packet = lib.ReceivePacket(session_->handle(), &size);
      if (packet != nullptr) {
        bool fits = size <= buf.size();
        if (fits) std::memcpy(buf.data(), packet, size);
        lib.ReleaseReceivePacket(session_->handle(), packet);
        // Larger than any MTU allows: dropped, as a descriptor read would.
        if (fits) co_return ReadPacket{buf.first(size), PacketOffload{}};
        continue;
      }
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) co_return Error::New("adapter closed");
      if (err != ERROR_NO_MORE_ITEMS) co_return WindowsError(err, "read from adapter");
      // The event is set whenever the ring gains packets after running dry,
      // so one set between the empty read and this wait is not lost.
      auto [ec] = co_await readable_.async_wait(kNoThrow);
      if (ec) co_return Error::New("read from adapter: " + ec.message());
    }
  }

  void Write(std::span<const std::uint8_t> packet, const PacketOffload&) override {
    if (closed_ || packet.empty() || packet.size() > 0xFFFF) return;
    const WintunLibrary& lib = session_->lib();
    BYTE* slot = lib.AllocateSendPacket(session_->handle(), static_cast<DWORD>(packet.size()));
    if (slot == nullptr) return;  // ring full or adapter going: dropped
    std::memcpy(slot, packet.data(), packet.size());
    lib.SendPacket(session_->handle(), slot);
  }

  void Close() override {
    closed_ = true;
    std::error_code ignored;
    readable_.cancel(ignored);
  }

 private:
  std::shared_ptr<WintunSession> session_;
  asio::windows::object_handle readable_;  // our own copy of the session's read event
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<PacketPort>> MakeWintunPacketPort(const asio::any_io_executor& ex,
                                                         std::shared_ptr<WintunSession> session) {
  // The library owns its event and must not see it closed; the wait handle
  // closes what it holds, so it gets a duplicate.
  HANDLE event = session->lib().GetReadWaitEvent(session->handle());
  HANDLE own = nullptr;
  HANDLE self = GetCurrentProcess();
  if (event == nullptr || !DuplicateHandle(self, event, self, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return LastWindowsError("the adapter's read event");
  }
  return std::unique_ptr<PacketPort>(new WintunPacketPort(std::move(session), asio::windows::object_handle(ex, own)));
}

}  // namespace orv::engine
