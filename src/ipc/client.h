// The app's side of the control channel: one connection per call, one request
// line out, one response line back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "ipc/records.h"
#include "platform/pipe.h"

namespace orv::ipc {

// The call's error when nobody serves the channel: "后台服务未运行". Compare with
// Error::Is, never by text.
extern const Error ErrNotRunning;

// What a call gives back: the response when one was read, and the error. A
// response whose `error` is set comes with an error of exactly that text.
struct CallResult {
  std::optional<Response> response;
  Error error;
};

// The time limit of one call: "start" 60 s, "measure" timeoutMs + 5 s, others 10 s.
std::chrono::milliseconds Timeout(std::string_view op, std::int32_t timeoutMs);

// The app's entry point: limits the call by Timeout (or the context's earlier
// deadline) and runs it against the channel's path.
CallResult Call(const Context& ctx, std::string_view op, std::string_view config,
                std::string_view outbound, std::string_view url, std::int32_t timeoutMs);

// Opens the channel (waiting 10 ms between tries while it is busy, until the
// context ends), sets the context's deadline on the connection and exchanges.
// ErrNotRunning at once when nobody serves it, and when a process other than
// one of the system account serves it (logged with that process's id).
CallResult call(const Context& ctx, std::string_view op, std::string_view config,
                std::string_view outbound, std::string_view url, std::int32_t timeoutMs);

// Writes one request line on an open connection and reads one response line.
CallResult Exchange(platform::PipeConn& conn, std::string_view op, std::string_view config,
                    std::string_view outbound, std::string_view url, std::int32_t timeoutMs);

}  // namespace orv::ipc
