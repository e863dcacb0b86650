#include <winsock2.h>
#include <ws2tcpip.h>

#include <asio/ip/tcp.hpp>

#include "engine/transport/local_pair.h"

namespace orv::engine {

using Tcp = asio::ip::tcp;

Result<LocalPair> MakeLocalPair(bool packet, const asio::any_io_executor& ex) {
  // Windows has no datagram socket pair that reports its peer's end.
  if (packet) return Error::New("datagram flows are not offered on this system");
  std::error_code ec;
  Tcp::acceptor acceptor(ex);
  acceptor.open(Tcp::v4(), ec);
  if (!ec) acceptor.bind(Tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(1, ec);
  Tcp::endpoint where = ec ? Tcp::endpoint() : acceptor.local_endpoint(ec);
  if (ec) return Error::New("relay socket: " + ec.message());
  // The caller's end is a plain blocking socket, never owned by asio.
  SOCKET caller = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (caller == INVALID_SOCKET) return Error::New("relay socket: error " + std::to_string(WSAGetLastError()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(where.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Tcp::socket relay(ex);
  Tcp::endpoint peer;
  sockaddr_in mine{};
  int mineLen = sizeof mine;
  if (::connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(caller, reinterpret_cast<sockaddr*>(&mine), &mineLen) != 0) {
    ec = std::error_code(WSAGetLastError(), asio::error::get_system_category());
  }
  if (!ec) acceptor.accept(relay, peer, ec);
  // Only our own connection may become the relay's end.
  if (!ec && peer.port() != ntohs(mine.sin_port)) ec = asio::error::access_denied;
  if (ec) {
    ::closesocket(caller);
    return Error::New("relay socket: " + ec.message());
  }
  BOOL on = TRUE;
  ::setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  relay.set_option(Tcp::no_delay(true), ec);
  // Windows socket handles fit in 32 bits (kept so for 32-bit interoperability).
  int callerFd = static_cast<int>(caller);
  return LocalPair{callerFd, std::make_unique<SocketStream<Tcp::socket>>(std::move(relay))};
}

void CloseCallerEnd(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

}  // namespace orv::engine
