// Reads one line-feed-terminated line from a stream: the channel's framing.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"
#include "platform/pipe.h"

namespace orv::ipc {

// Reads bytes up to and including the first line feed, in fills of at most
// `fill` bytes; the line may be longer than one fill. Bytes after the line feed
// are dropped (a connection carries one line each way). Fails with the stream's
// error when it ends or fails first.
Result<std::string> ReadLine(platform::PipeConn& conn, std::size_t fill);

}  // namespace orv::ipc
