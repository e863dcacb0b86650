// Reads one line-feed-terminated line from a stream: the channel's framing.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "base/error.h"
#include "platform/pipe.h"

namespace orv::ipc {

// A line that grew past its reader's limit before the line feed came.
extern const Error ErrLineTooLong;

// Reads bytes up to and including the first line feed, in fills of at most
// `fill` bytes; the line may be longer than one fill. Bytes after the line feed
// are dropped (a connection carries one line each way). Fails with the stream's
// error when it ends or fails first, or ErrLineTooLong past `maxLen` bytes.
Result<std::string> ReadLine(platform::PipeConn& conn, std::size_t fill,
                             std::size_t maxLen = std::numeric_limits<std::size_t>::max());

}  // namespace orv::ipc
