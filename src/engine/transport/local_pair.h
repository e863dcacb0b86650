// The local end of a Dial or DialPacket: a connected pair whose one end the caller
// gets as a plain descriptor and whose other end the worker relays. POSIX: a
// Unix socket pair (SOCK_SEQPACKET for datagrams). Windows: a loopback TCP
// connection; datagram pairs are not offered there.
#pragma once

#include <asio/any_io_executor.hpp>

#include "base/error.h"
#include "engine/transport/stream.h"

namespace orv::engine {

struct LocalPair {
  int callerFd = -1;
  StreamPtr local;
};

Result<LocalPair> MakeLocalPair(bool packet, const asio::any_io_executor& ex);

// Closes a caller's end (Connection's descriptor).
void CloseCallerEnd(int fd);

}  // namespace orv::engine
