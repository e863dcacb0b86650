// One streamed GET for large files (the installer): no overall time limit, no
// redirects (a 3xx is the answer), the body handed on piece by piece and never
// held in memory. Separate from the backend client, whose exchanges are short,
// capped and buffered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orv::app {

struct StreamHandlers {
  // Once, when the final answer's headers are in: its status and Content-Length
  // (-1 when not announced). An error stops the transfer and comes back in
  // StreamResult::handler_error.
  std::function<Error(int status, std::int64_t content_length)> on_headers;
  // Each piece of the body. Returning false stops reading; that is not a failure.
  std::function<bool(std::string_view bytes)> on_body;
};

struct StreamResult {
  bool answered = false;  // the final answer's headers arrived
  int status = 0;
  Error handler_error;    // from on_headers
  bool stopped = false;   // on_body asked to stop
  // A failure of the transfer itself (connection, TLS, cut off, the context ended);
  // empty when it completed or a handler stopped it.
  Error transport_error;
};

// GETs `url` under `ctx` (cancellation ends the transfer within about a second).
// Dev builds also trust the certificates in ORVANTA_DEV_CA_FILE.
StreamResult StreamGet(const Context& ctx, const std::string& url, const StreamHandlers& handlers);

}  // namespace orv::app
