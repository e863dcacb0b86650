// A WebSocket client (RFC 6455) over a connected stream: the upgrade request,
// then every Write as masked binary frames and every binary or continuation
// frame's payload as bytes read. Pings are answered; a close frame ends the
// reading side.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/transport/stream.h"

namespace orv::engine {

struct WsRequest {
  std::string host;  // Host header
  std::string path;  // request target, "/" first
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, as given
};

// Sends the upgrade and checks the server's 101 answer and its
// Sec-WebSocket-Accept.
asio::awaitable<Result<StreamPtr>> WsConnect(StreamPtr inner, const WsRequest& request);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string WsAcceptFor(const std::string& key);

}  // namespace orv::engine
