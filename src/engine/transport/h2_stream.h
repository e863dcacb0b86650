// One HTTP/2 stream per connection, as the "http" transport of the nodes
// uses it: a PUT whose request body carries what we write and whose response
// body carries what we read. Plain connections speak HTTP/2 with prior
// knowledge; over TLS the caller offers ALPN "h2".
#pragma once

#include "base/error.h"
#include "engine/transport/h2_frames.h"
#include "engine/transport/stream.h"

namespace orv::engine {

// Sends the preface and the request, and waits for the answer's headers:
// a stream once the server answers 200, else the error.
asio::awaitable<Result<StreamPtr>> H2Connect(StreamPtr inner, h2::Request request);

}  // namespace orv::engine
