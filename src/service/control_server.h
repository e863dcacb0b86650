// The service's end of the control channel: accepts connections, reads one
// request line from each, carries it out and writes one response line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipc/records.h"
#include "platform/pipe.h"
#include "service/connection_table.h"
#include "service/tunnel_state.h"

namespace orv::service {

class requestReader;  // control_server.cc
enum class lineOutcome;

class controlServer {
 public:
  // `logPath`: service.log, whose newest part goes into a "report" answer.
  explicit controlServer(tunnelState& tunnel, std::string logPath = {})
      : tunnel_(tunnel), logPath_(std::move(logPath)) {}

  // The accept loop; returns once the listener is closed. Each connection is
  // served on a thread of its own, within the limits of connectionTable.
  void serve(platform::PipeListener& listener);

  // Serves one connection to its close (90 s from its accepting in all), given
  // what the first read brought.
  void handle(platform::PipeConn& conn, connectionTable::slot& slot, requestReader& reader, lineOutcome first);

  // Carries out one operation; the answer's error, status and delay.
  ipc::Response dispatch(std::string_view op, std::string_view config, std::string_view outbound,
                         std::string_view url, std::int32_t timeoutMs);

 private:
  tunnelState& tunnel_;
  const std::string logPath_;
  connectionTable table_;
};

}  // namespace orv::service
