#include <sys/socket.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>
#include <cerrno>

#include "engine/transport/local_pair.h"

namespace orv::engine {

using LocalSocket = asio::local::stream_protocol::socket;

Result<LocalPair> MakeLocalPair(bool packet, const asio::any_io_executor& ex) {
  int pair[2];
  if (::socketpair(AF_UNIX, (packet ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC, 0, pair) != 0) {
    return ErrnoError(errno, "socketpair");
  }
  // A stream socket object serves a SOCK_SEQPACKET descriptor too: every
  // send is one whole datagram (never partly written), every receive yields
  // one, and zero bytes read is the peer's end.
  LocalSocket s(ex);
  std::error_code ec;
  s.assign(asio::local::stream_protocol(), pair[1], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    return Error::New("relay socket: " + ec.message());
  }
  return LocalPair{pair[0], std::make_unique<SocketStream<LocalSocket>>(std::move(s))};
}

void CloseCallerEnd(int fd) { ::close(fd); }

}  // namespace orv::engine
