// The control channel's records: one Request line from the app, one Response line
// from the service. Written with members in a fixed order and empty members left
// out; read strictly (a member of the wrong type makes the whole line invalid),
// ignoring members a record does not define.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::ipc {

struct Request {
  std::string op;        // "start", "stop", "status", "measure", "report"
  std::string config;    // whole engine configuration document, as text
  std::string outbound;  // one engine outbound object, as text
  std::string url;       // URL fetched when measuring
  std::int32_t timeoutMs = 0;
};

struct Status {
  bool running = false;
  std::int64_t since = 0;  // ms since the Unix epoch
  std::string stats;       // {"downlink":N,"uplink":N}, as text
  std::string error;       // reason of the last failed start
  std::string version;
};

struct Response {
  std::string error;
  std::optional<Status> status;
  std::int64_t delay = 0;  // ms; -1 when the probe failed
  std::string report;      // "report": the service's part of a problem report, as text
};

// JSON text without the line feed.
std::string Encode(const Request& r);
std::string Encode(const Status& s);
std::string Encode(const Response& r);

// Parse one JSON object (surrounding white space allowed).
Result<Request> ParseRequest(std::string_view text);
Result<Response> ParseResponse(std::string_view text);

}  // namespace orv::ipc
